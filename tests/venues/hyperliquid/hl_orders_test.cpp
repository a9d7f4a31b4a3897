// PLACEHOLDER: replaced entirely by its owner.
#include "hl_trading_rig.hpp"
