#pragma once
// Where the network devices' queue interrupts may run, against the CPUs the hot
// threads are pinned to. Read only: no affinity is changed. The readers take the sysfs
// and proc roots so they can run on a fake tree.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace quovix {
struct Config;
}  // namespace quovix

namespace quovix::live {

struct IrqAffinity {
  int32_t irq = 0;
  std::string name;           // from the interrupts table; may be empty
  std::vector<int32_t> cpus;  // ascending; empty when unknown
  bool operator==(const IrqAffinity&) const = default;
};

struct InterfaceIrqs {
  std::string interface;
  std::vector<IrqAffinity> irqs;  // ascending by irq
  bool operator==(const InterfaceIrqs&) const = default;
};

// Interrupt number -> the last word of its line in <proc_root>/interrupts; empty when
// the file cannot be opened. Lines not starting with "<number>:" are skipped.
std::map<int32_t, std::string> read_irq_names(const std::string& proc_root);

// Interfaces under <sys_root>/class/net that have a device, by name in byte order,
// each with its queue interrupts: those named after it, else the device's msi_irqs
// without its configuration and control vectors. Throws std::filesystem::filesystem_error
// when a directory listing fails after it was opened.
std::vector<InterfaceIrqs> read_irq_affinity(const std::string& sys_root,
                                             const std::string& proc_root);

// One line of the interrupt report; irq -1 stands for an interface without any.
struct IrqReportEntry {
  std::string interface;
  int32_t irq = -1;
  std::string name;
  std::string cpu_text;  // the CPU list, "?" when unknown
  std::string roles;     // "engine", "net <i>", blank-separated; empty for none
  bool engine = false;   // the interrupt may run on the engine's CPU
  bool operator==(const IrqReportEntry&) const = default;
};

// The pinned CPUs: the engine's cpu (negative pins nothing) and, unless single
// threading, net_cpus[i] for network thread i.
std::vector<IrqReportEntry> irq_report_entries(std::span<const InterfaceIrqs> interfaces,
                                               int32_t engine_cpu,
                                               std::span<const int32_t> net_cpus,
                                               bool single_threading);

// Logs the entries; an empty list logs that no interface has a device.
void log_irq_entries(std::span<const IrqReportEntry> entries);

// The session's step, reading /sys and /proc.
void log_irq_affinity(const Config& config, bool single_threading);
// The same over another source of interfaces; an exception from it becomes one warning.
void log_irq_affinity(const Config& config, bool single_threading,
                      const std::function<std::vector<InterfaceIrqs>()>& collect);

}  // namespace quovix::live
