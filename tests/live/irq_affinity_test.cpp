// Interrupt discovery over a fake /sys and /proc tree, the role table over made-up
// interface lists, and the report's log lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "live/placement_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/live/irq_affinity.hpp"

namespace quovix::live {
namespace {

using test::take_logged_lines;

// These strings are initialised from top to bottom, and the three below are built from this one,
// so it must come first.
const std::string kTree = std::string(QUOVIX_PLACEMENT_FIXTURES) + "/irq";
const std::string kSys = kTree + "/sys";
const std::string kProc = kTree + "/proc";
// A /proc tree without an interrupts table, to exercise the fallback to msi_irqs.
const std::string kProcNoTable = kTree + "/proc_no_table";

// Text for failure messages, one line per interface, such as "eth0: 24/eth0-TxRx-0/[0,1,]". An
// interrupt with unknown CPUs shows "[]", and an interface without interrupts ends at the colon.
std::string dump(const std::vector<InterfaceIrqs>& list) {
  std::string s;
  for (const auto& i : list) {
    s += i.interface + ":";
    for (const auto& a : i.irqs) {
      s += " " + std::to_string(a.irq) + "/" + a.name + "/[";
      for (const int32_t c : a.cpus) s += std::to_string(c) + ",";
      s += "]";
    }
    s += "\n";
  }
  return s;
}

TEST(ReadIrqNames, NumberedLinesOnlyLastWordWins) {
  const auto names = read_irq_names(kProc);
  // Compared as a whole map, so a line taken by mistake fails as surely as one missed. Interrupt
  // 27 has no name but keeps its entry with an empty one.
  const std::map<int32_t, std::string> want = {
      {0, "timer"},
      {24, "eth0-TxRx-0"},
      {25, "eth0-TxRx-1"},
      {26, "eth0-TxRx-2"},
      {27, ""},
      {28, "eth0-TxRx-3"},
      {29, "eth01-rx"},
      {30, "virtio0-config"},
      {31, "virtio0-input.0"},
      {32, "virtio0-output.0"},
      {40, "veth0"},
  };
  EXPECT_EQ(names, want);  // no CPU header, NMI, LOC, ERR or MIS; 26 renamed by its later line
}

// A missing table is no error. The interface listing depends on this, as an empty map is what
// sends it to the msi_irqs.
TEST(ReadIrqNames, NoInterruptsFileIsAnEmptyMap) {
  EXPECT_TRUE(read_irq_names(kProcNoTable).empty());
}

TEST(ReadIrqAffinity, FixtureTree) {
  // lo has no device and dang0's device link dangles: neither is listed. eth0 takes the
  // interrupts named after it (veth0 too, not eth01-rx) instead of its msi_irqs; ens4
  // (virtio) has no interrupt named after it and falls back to the PCI function's
  // msi_irqs in the parent directory, without the config vector; 33 is in no table;
  // enp9 has neither.
  const std::vector<InterfaceIrqs> want = {
      {"enp9", {}},
      {"ens4", {{31, "virtio0-input.0", {0, 1}}, {32, "virtio0-output.0", {3}}, {33, "", {5}}}},
      {"eth0",
       {{24, "eth0-TxRx-0", {0, 1, 2, 3, 8}},
        {25, "eth0-TxRx-1", {1}},
        {26, "eth0-TxRx-2", {2, 3}},
        {28, "eth0-TxRx-3", {}},  // no affinity file
        {40, "veth0", {}}}},      // affinity text that does not parse
  };
  // The comparison includes order: interfaces by name and interrupts by number, whatever order the
  // directories are read in. An interrupt whose affinity cannot be read stays listed with no CPUs.
  const auto got = read_irq_affinity(kSys, kProc);
  EXPECT_EQ(got, want) << dump(got);
}

TEST(ReadIrqAffinity, WithoutAnInterruptsTableEveryInterfaceFallsBack) {
  // Without names the config vector cannot be told apart, so ens4 now includes 30. For eth0 the
  // msi_irqs hold just 24 and 25, fewer than the names gave. The CPU lists differ from the test
  // above because they come from this other /proc tree.
  const std::vector<InterfaceIrqs> want = {
      {"enp9", {}},
      {"ens4", {{30, "", {2}}, {31, "", {3}}, {32, "", {4}}, {33, "", {5, 6}}}},
      {"eth0", {{24, "", {0}}, {25, "", {1}}}},
  };
  const auto got = read_irq_affinity(kSys, kProcNoTable);
  EXPECT_EQ(got, want) << dump(got);
}

TEST(ReadIrqAffinity, MissingSysTreeListsNothing) {
  // A missing /sys tree gives an empty list and does not throw, even though the /proc tree is
  // there.
  EXPECT_TRUE(read_irq_affinity(kTree + "/nowhere", kProc).empty());
}

// Shortens the tables below; the name and the CPU list are taken by value and moved into the
// result.
IrqAffinity irq(int32_t n, std::string name, std::vector<int32_t> cpus) {
  return {n, std::move(name), std::move(cpus)};
}

TEST(IrqReportEntries, RolesCpuTextAndEngineFlag) {
  struct Case {
    const char* what;
    int32_t engine_cpu;
    // The position is the net thread's number and the value its CPU: with {3, 1}, net 0 runs on
    // CPU 3 and net 1 on CPU 1. A negative value leaves that thread unpinned.
    std::vector<int32_t> net_cpus;
    bool single;
    std::vector<int32_t> cpus;
    // The CPU list as ranges, or "?" when the list is empty.
    const char* cpu_text;
    const char* roles;
    // Set when the engine's CPU is among the interrupt's CPUs; log_irq_affinity turns this into a
    // warning.
    bool engine;
  };
  // In the second row net 0 and net 2 share CPU 4 and net 1 has CPU 5, and the roles follow thread
  // order, not CPU order. Single threading drops the net roles but keeps the engine's: CPU 1 alone
  // then gives no role, and CPUs 0-1 still give "engine".
  const Case cases[] = {
      {"engine and net 1", 2, {3, 1}, false, {1, 2}, "1-2", "engine net 1", true},
      {"every net thread in order", 0, {4, 5, 4}, false, {4, 5}, "4-5", "net 0 net 1 net 2", false},
      {"nothing pinned", -1, {}, false, {0, 1, 2, 3, 4, 5, 6, 7}, "0-7", "", false},
      {"negative net entries pin nothing", -1, {-1, -1}, false, {0, 1}, "0-1", "", false},
      {"single threading ignores net_cpus", 0, {1}, true, {1}, "1", "", false},
      {"single threading still flags the engine", 0, {1}, true, {0, 1}, "0-1", "engine", true},
      {"unknown CPUs", 0, {1}, false, {}, "?", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<InterfaceIrqs> list = {{"eth0", {irq(24, "eth0-TxRx-0", c.cpus)}}};
    const auto got = irq_report_entries(list, c.engine_cpu, c.net_cpus, c.single);
    // Fatal, because the checks below index the first entry.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].interface, "eth0");
    EXPECT_EQ(got[0].irq, 24);
    EXPECT_EQ(got[0].name, "eth0-TxRx-0");
    EXPECT_EQ(got[0].cpu_text, c.cpu_text);
    EXPECT_EQ(got[0].roles, c.roles);
    EXPECT_EQ(got[0].engine, c.engine);
  }
}

TEST(IrqReportEntries, InterfacesInOrderAndOneEntryForOneWithoutInterrupts) {
  const std::vector<InterfaceIrqs> list = {
      {"enp9", {}},
      {"eth0", {irq(24, "a", {0}), irq(25, "b", {1})}},
  };
  const auto got = irq_report_entries(list, 0, {}, false);
  ASSERT_EQ(got.size(), 3u);
  // An interrupt number of -1 marks an interface without interrupts. Its CPU text is empty and not
  // "?", which is kept for an interrupt whose CPUs are unknown.
  EXPECT_EQ(got[0], (IrqReportEntry{"enp9", -1, "", "", "", false}));
  EXPECT_EQ(got[1].irq, 24);
  // Interrupt 24 is on CPU 0, the engine's, and 25 on CPU 1, so the flag belongs to each interrupt
  // and not to the interface.
  EXPECT_TRUE(got[1].engine);
  EXPECT_EQ(got[2].irq, 25);
  EXPECT_FALSE(got[2].engine);
}

TEST(LogIrqAffinity, LinesOfEachKind) {
  Config config;
  config.engine.cpu = 2;
  // Net 0 is on CPU 3 and net 1 on CPU 1. With the engine on CPU 2, interrupt 24 on CPUs 1-2 meets
  // the engine and net 1 at once.
  config.engine.net_cpus = {3, 1};
  const std::vector<InterfaceIrqs> list = {
      {"enp9", {}},
      {"eth0",
       {irq(24, "eth0-TxRx-0", {1, 2}), irq(25, "eth0-TxRx-1", {3}), irq(26, "eth0-TxRx-2", {5}),
        irq(27, "", {})}},
  };
  (void)take_logged_lines();
  // The last argument supplies the interface list, so the made-up one replaces what this machine
  // would report. The lines logged before were taken and dropped first, which makes the count
  // below exact.
  log_irq_affinity(config, false, [&] { return list; });
  const auto got = take_logged_lines();
  ASSERT_EQ(got.size(), 5u) << test::join_lines(got);
  EXPECT_EQ(got[0].level, "INFO");
  EXPECT_EQ(got[0].text, "irq affinity: enp9: no queue interrupt found");
  // Meeting the engine's core raises the level; interrupt 25, which shares a core with a net
  // thread, stays at INFO.
  EXPECT_EQ(got[1].level, "WARN");
  EXPECT_EQ(got[1].text,
            "irq affinity: eth0 irq 24 eth0-TxRx-0 -> CPUs 1-2 (engine net 1): it interrupts "
            "the engine's core");
  EXPECT_EQ(got[2].level, "INFO");
  EXPECT_EQ(got[2].text, "irq affinity: eth0 irq 25 eth0-TxRx-1 -> CPUs 3 (net 0)");
  // CPU 5 is neither the engine's nor a net thread's, and the empty role text is printed as "no
  // pinned thread".
  EXPECT_EQ(got[3].text, "irq affinity: eth0 irq 26 eth0-TxRx-2 -> CPUs 5 (no pinned thread)");
  // The two spaces before the arrow are the empty name between its separators.
  EXPECT_EQ(got[4].text, "irq affinity: eth0 irq 27  -> CPUs ? (no pinned thread)");
}

TEST(LogIrqAffinity, NoInterfaceIsOneInfoLine) {
  (void)take_logged_lines();
  // An empty list still leaves a line in the log.
  log_irq_affinity(Config{}, false, [] { return std::vector<InterfaceIrqs>{}; });
  const auto got = take_logged_lines();
  ASSERT_EQ(got.size(), 1u) << test::join_lines(got);
  EXPECT_EQ(got[0].level, "INFO");
  EXPECT_EQ(got[0].text, "irq affinity: no network interface backed by a device");
}

TEST(LogIrqAffinity, AListingErrorIsTheOneWarning) {
  (void)take_logged_lines();
  // what() joins the message, the path and the system's error text, which makes it long enough for
  // the length check below.
  const std::filesystem::filesystem_error err("cannot list the directory",
                                              std::filesystem::path("/sys/class/net"),
                                              std::make_error_code(std::errc::io_error));
  // The return type is spelled out because a body that just throws would deduce void. The
  // exception must not leave log_irq_affinity: it ends as a single log line.
  log_irq_affinity(Config{}, false, [&]() -> std::vector<InterfaceIrqs> { throw err; });
  const auto got = take_logged_lines();
  ASSERT_EQ(got.size(), 1u) << test::join_lines(got);
  EXPECT_EQ(got[0].level, "WARN");
  // The whole text of the error, past one 64-byte argument.
  EXPECT_EQ(got[0].text, std::string("irq affinity: cannot read the interrupts: ") + err.what());
}

TEST(LogIrqAffinity, ThisMachineLogsWithoutThrowing) {
  Config config;
  config.engine.cpu = 0;
  (void)take_logged_lines();
  // Called without a list supplier, so this reads the real machine. What it finds varies, hence
  // the checks on the form of the lines and not on their number or content.
  EXPECT_NO_THROW(log_irq_affinity(config, false));
  const auto got = take_logged_lines();
  ASSERT_FALSE(got.empty());
  for (const auto& l : got) {
    EXPECT_EQ(l.text.rfind("irq affinity: ", 0), 0u) << l.text;
    // Looks for the mark of a failed format, which could otherwise hide behind a correct prefix.
    EXPECT_EQ(l.text.find("<format error"), std::string::npos) << l.text;
  }
}

}  // namespace
}  // namespace quovix::live
