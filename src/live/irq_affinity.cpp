// The interrupt report: which CPUs each queue interrupt of a network device may run
// on, and whether one of them is the engine's.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "placement_files.hpp"
#include "quovix/config/config.hpp"
#include "quovix/live/irq_affinity.hpp"
#include "quovix/live/placement.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {
namespace fs = std::filesystem;
namespace {

// Entry names of a directory; none when it cannot be opened. An error while reading an
// opened listing throws: a half-read listing would silently drop interfaces.
std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end;) {
    out.push_back(it->path().filename().string());
    it.increment(ec);
    if (ec) throw fs::filesystem_error("cannot list the directory", dir, ec);
  }
  return out;
}

// The interface's name inside an interrupt's name, not followed by a letter or digit:
// eth0 matches eth0-TxRx-0 and veth0, not eth01-rx.
bool names_interface(std::string_view irq_name, std::string_view iface) noexcept {
  if (iface.empty()) return false;
  for (std::size_t at = irq_name.find(iface); at != std::string_view::npos;
       at = irq_name.find(iface, at + 1)) {
    const std::size_t after = at + iface.size();
    if (after == irq_name.size() ||
        std::isalnum(static_cast<unsigned char>(irq_name[after])) == 0) {
      return true;
    }
  }
  return false;
}

// Device configuration, management and control vectors, not queues.
bool is_control_vector(std::string_view name) noexcept {
  for (const std::string_view word : {"config", "async", "mgmnt", "ctrl"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<int32_t> msi_irqs(const fs::path& device, const std::map<int32_t, std::string>& names) {
  std::vector<int32_t> out;
  std::error_code ec;
  const fs::path canon = fs::canonical(device, ec);
  if (ec) return out;
  fs::path dir = canon / "msi_irqs";
  if (!fs::is_directory(dir, ec)) {
    // A virtio interface's device is a child of the PCI function that owns the vectors.
    dir = canon.parent_path() / "msi_irqs";
    if (!fs::is_directory(dir, ec)) return out;
  }
  for (const std::string& entry : list_dir(dir)) {
    const auto irq = parse_nonnegative_int(entry);
    if (!irq) continue;
    const auto name = names.find(*irq);
    if (name != names.end() && is_control_vector(name->second)) continue;
    out.push_back(*irq);
  }
  return out;
}

}  // namespace

std::map<int32_t, std::string> read_irq_names(const std::string& proc_root) {
  std::map<int32_t, std::string> names;
  std::ifstream in(proc_root + "/interrupts");
  if (!in.is_open()) return names;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first)) continue;
    if (first.size() < 2 || first.back() != ':') continue;
    const auto irq = parse_nonnegative_int(std::string_view(first).substr(0, first.size() - 1));
    if (!irq) continue;  // the CPU header, NMI, LOC, ERR and the like
    std::string last;
    for (std::string w; words >> w;) last = std::move(w);
    names[*irq] = std::move(last);
  }
  return names;
}

std::vector<InterfaceIrqs> read_irq_affinity(const std::string& sys_root,
                                             const std::string& proc_root) {
  const auto names = read_irq_names(proc_root);
  const fs::path net_dir = fs::path(sys_root) / "class" / "net";
  std::vector<std::string> ifaces;
  for (std::string& entry : list_dir(net_dir)) {
    struct stat st {};
    // Followed links: a dangling device link is no device.
    if (::stat((net_dir / entry / "device").c_str(), &st) != 0) continue;
    ifaces.push_back(std::move(entry));
  }
  std::sort(ifaces.begin(), ifaces.end());

  std::vector<InterfaceIrqs> out;
  for (const std::string& iface : ifaces) {
    std::vector<int32_t> irqs;
    for (const auto& [irq, name] : names) {
      if (names_interface(name, iface)) irqs.push_back(irq);
    }
    if (irqs.empty()) irqs = msi_irqs(net_dir / iface / "device", names);
    std::sort(irqs.begin(), irqs.end());

    InterfaceIrqs entry{iface, {}};
    for (const int32_t irq : irqs) {
      IrqAffinity a;
      a.irq = irq;
      if (const auto n = names.find(irq); n != names.end()) a.name = n->second;
      const auto line =
          detail::read_first_line(proc_root + "/irq/" + std::to_string(irq) + "/smp_affinity_list");
      if (line) {
        if (auto cpus = parse_cpu_list(*line)) a.cpus = std::move(*cpus);
      }
      entry.irqs.push_back(std::move(a));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<IrqReportEntry> irq_report_entries(std::span<const InterfaceIrqs> interfaces,
                                               int32_t engine_cpu,
                                               std::span<const int32_t> net_cpus,
                                               bool single_threading) {
  std::vector<IrqReportEntry> out;
  for (const InterfaceIrqs& iface : interfaces) {
    if (iface.irqs.empty()) {
      out.push_back({iface.interface, -1, {}, {}, {}, false});
      continue;
    }
    for (const IrqAffinity& a : iface.irqs) {
      IrqReportEntry e;
      e.interface = iface.interface;
      e.irq = a.irq;
      e.name = a.name;
      e.cpu_text = a.cpus.empty() ? std::string("?") : format_cpu_list(a.cpus);
      const auto has = [&](int32_t cpu) {
        return cpu >= 0 && std::binary_search(a.cpus.begin(), a.cpus.end(), cpu);
      };
      if (has(engine_cpu)) {
        e.engine = true;
        e.roles = "engine";
      }
      if (!single_threading) {
        for (std::size_t i = 0; i < net_cpus.size(); ++i) {
          if (!has(net_cpus[i])) continue;
          if (!e.roles.empty()) e.roles += ' ';
          e.roles += "net " + std::to_string(i);
        }
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

void log_irq_entries(std::span<const IrqReportEntry> entries) {
  if (entries.empty()) {
    QUOVIX_LOG_INFO("irq affinity: no network interface backed by a device");
    return;
  }
  for (const IrqReportEntry& e : entries) {
    if (e.irq < 0) {
      QUOVIX_LOG_INFO("irq affinity: {}: no queue interrupt found", e.interface);
    } else if (e.engine) {
      QUOVIX_LOG_WARN("irq affinity: {} irq {} {} -> CPUs {} ({}): it interrupts the engine's core",
                      e.interface, e.irq, e.name, e.cpu_text, e.roles);
    } else {
      QUOVIX_LOG_INFO(
          "irq affinity: {} irq {} {} -> CPUs {} ({})", e.interface, e.irq, e.name, e.cpu_text,
          e.roles.empty() ? std::string_view("no pinned thread") : std::string_view(e.roles));
    }
  }
}

void log_irq_affinity(const Config& config, bool single_threading) {
  log_irq_affinity(config, single_threading, [] { return read_irq_affinity("/sys", "/proc"); });
}

void log_irq_affinity(const Config& config, bool single_threading,
                      const std::function<std::vector<InterfaceIrqs>()>& collect) {
  std::vector<InterfaceIrqs> interfaces;
  try {
    interfaces = collect();
  } catch (const std::exception& e) {
    // A file-system error's text (operation, reason, path) runs past one text argument.
    std::string buf;
    const auto p = detail::log_pieces<3>(e.what(), buf);
    QUOVIX_LOG_WARN("irq affinity: cannot read the interrupts: {}{}{}", p[0], p[1], p[2]);
    return;
  }
  const auto entries =
      irq_report_entries(interfaces, config.engine.cpu, config.engine.net_cpus, single_threading);
  log_irq_entries(entries);
}

}  // namespace quovix::live
