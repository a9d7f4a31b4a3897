#include "venues/gate/gate_order_rig.hpp"
