/*
 * Fills the Python module: it registers the exception translator, the build and certificate
 * queries, the SlowChannel class, the configuration checks and the session entry. Most functions
 * here are thin adapters that call the C++ side and copy its result into dicts, lists, tuples or
 * bytes. Text goes through utf8, so bytes that are not valid UTF-8 raise instead of being altered.
 * Apart from check_config, which releases the interpreter lock around its call, the adapters
 * defined here keep the lock for their whole run. define_live_module ties them together and must
 * run once on a fresh module.
 */
#include "module_definition.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arg_casters.hpp"
#include "exception_translation.hpp"
#include "host_check.hpp"
#include "host_config.hpp"
#include "host_session.hpp"
#include "live_slow_channel.hpp"
#include "quovix/core/build_version.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_self_test.hpp"
#include "session_entry.hpp"

#ifndef QUOVIX_OPENSSL_STATIC
#error "QUOVIX_OPENSSL_STATIC must say how OpenSSL is linked (1 static, 0 shared)"
#endif

namespace py = pybind11;

namespace quovix::py_live {
namespace {

// Bytes to str; invalid UTF-8 raises the interpreter's UnicodeDecodeError.
py::str utf8(std::string_view bytes) {
  // The null error mode is strict decoding. The length is passed explicitly, so the view needs no
  // terminating zero and may contain one.
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// One undecodable item raises out of the loop, so the caller gets either the whole list or an
// exception.
py::list utf8_list(const std::vector<std::string>& items) {
  py::list out;
  for (const std::string& item : items) out.append(utf8(item));
  return out;
}

py::dict ca_locations_dict(const net::CaLocations& ca) {
  py::dict d;
  d["source"] = utf8(net::ca_source_name(ca.source));
  d["file"] = utf8(ca.file);
  d["dir"] = utf8(ca.dir);
  return d;
}

// Values fixed at build time, so a host can see what the extension expects. PY_VERSION comes from
// the headers the module was compiled with and can differ in the patch number from the running
// interpreter. The pybind11 internals id matters because extensions share registered types only
// when their ids agree.
py::dict build_info() {
  py::dict d;
  d["version"] = utf8(kReleaseVersion);
  d["build"] = utf8(kBuildDescription);
  d["openssl"] = utf8(net::tls_library_version());
  // The macro is a number, 1 or 0; the comparison turns it into a Python bool.
  d["openssl_static"] = py::bool_(QUOVIX_OPENSSL_STATIC != 0);
  d["pybind11"] =
      utf8(std::to_string(PYBIND11_VERSION_MAJOR) + "." + std::to_string(PYBIND11_VERSION_MINOR) +
           "." + std::to_string(PYBIND11_VERSION_PATCH));
  d["pybind11_internals"] = utf8(PYBIND11_INTERNALS_ID);
  d["python"] = utf8(PY_VERSION);
  return d;
}

py::dict self_test() {
  // Runs before any dict is made; a failed test leaves by exception, so a returned dict means that
  // the test passed.
  const net::SelfTestResult r = net::run_tls_self_test();
  py::dict d;
  d["protocol"] = utf8(r.protocol);
  d["cipher"] = utf8(r.cipher);
  d["openssl"] = utf8(net::tls_library_version());
  d["ca"] = ca_locations_dict(r.ca);
  return d;
}

// Returns the loaded configuration as plain Python values. Parameter values stay text here,
// whatever type the strategy gives them later. The venue key check is handed to the loader as a
// callback, so it takes part in the load itself.
py::dict load_config(const std::string& path, Truth allow_inline_secrets) {
  const HostConfig c = load_host_config(path, allow_inline_secrets.value, &check_host_venue_keys);
  py::dict d;
  d["strategy"] = utf8(c.strategy);
  py::dict params;
  for (const auto& [name, value] : c.params) params[utf8(name)] = utf8(value);
  d["params"] = std::move(params);
  d["instruments"] = utf8_list(c.instruments);
  d["warnings"] = utf8_list(c.warnings);
  d["orders_per_sec"] = py::int_(c.orders_per_sec);
  d["max_param_age_ms"] = py::int_(c.max_param_age_ms);
  py::list cpus;
  for (const int32_t cpu : c.reserved_cpus) cpus.append(py::int_(cpu));
  d["reserved_cpus"] = std::move(cpus);
  return d;
}

py::dict check_config(const std::string& path, Truth dry_run, Truth allow_inline_secrets) {
  HostCheck c;
  {
    // The lock is released only around the C++ call. path and the two flags are already C++ values
    // and c is one too, so no Python object is touched inside the block. The dict must be built
    // after the closing brace, where the lock is held again.
    py::gil_scoped_release release;
    c = check_host_config(path, dry_run.value, allow_inline_secrets.value);
  }
  py::dict d;
  d["exit_code"] = py::int_(c.exit_code);
  d["errors"] = utf8_list(c.errors);
  d["warnings"] = utf8_list(c.warnings);
  d["notes"] = utf8_list(c.notes);
  d["venues"] = utf8_list(c.venues);
  return d;
}

// Binds LiveSlowChannel. Record data crosses as bytes, not str, because it is the raw memory of
// C++ structs that the host unpacks itself. Methods that move a cursor, empty the ring or record a
// failure take the channel by mutable reference; the plain queries take it const.
void define_slow_channel(py::module_& m) {
  py::class_<LiveSlowChannel>(
      m, "SlowChannel",
      "Internal: the channel between a live session's engine and the strategy's slow methods "
      "and publishers. publish() pushes a validated update onto the parameter ring the engine "
      "polls; it returns False once the session has ended.")
      .def(py::init([](Items<std::string> symbols, uint64_t fills_capacity, uint64_t recent_rows,
                       int64_t snapshot_interval_ns) {
             // The lambda owns its converted symbol list, so the strings can be moved on without a
             // second copy.
             return std::make_unique<LiveSlowChannel>(std::move(symbols.values), fills_capacity,
                                                      recent_rows, snapshot_interval_ns);
           }),
           py::arg("symbols"), py::arg("fills_capacity"), py::arg("recent_rows") = 4096,
           py::arg("snapshot_interval_ns") = 10000000)
      .def_property_readonly(
          "instruments", [](const LiveSlowChannel& c) { return c.instruments(); }, "Instruments.")
      .def_property_readonly(
          "symbols", [](const LiveSlowChannel& c) { return utf8_list(c.symbols()); },
          "Instrument symbols by id.")
      .def_property_readonly(
          "fills_capacity", [](const LiveSlowChannel& c) { return c.fills_capacity(); },
          "Fills the ring holds.")
      .def_property_readonly(
          "recent_rows", [](const LiveSlowChannel& c) { return c.recent_rows(); },
          "Rows per instrument in the recent window.")
      .def(
          "snapshot",
          [](const LiveSlowChannel& c) {
            // The header and the states come from one snapshot call, so the tuple's parts belong
            // together. Calling snapshot once per field could mix two versions.
            const SlowChannelHost::Snapshot s = c.snapshot();
            return py::make_tuple(s.header.ts_ns, s.header.version, s.header.quoting_enabled,
                                  s.header.killed, py::bytes(s.states));
          },
          "(ts_ns, version, quoting_enabled, killed, bytes of SlowInstrumentState per "
          "instrument).")
      .def(
          "recent",
          [](LiveSlowChannel& c, int64_t inst) {
            // Rows and the dropped count are taken from the same call; a nonzero count tells the
            // host that its window has a gap before these rows.
            const SlowChannelHost::Recent r = c.recent(inst);
            return py::make_tuple(py::bytes(r.rows), r.dropped);
          },
          py::arg("inst"),
          "(bytes of SlowRecentRow oldest first, rows dropped since the previous call).")
      .def(
          "drain_fills", [](LiveSlowChannel& c) { return py::bytes(c.drain_fills()); },
          "Bytes of the SlowFill records taken out of the ring.")
      .def(
          "publish",
          [](LiveSlowChannel& c, int64_t inst, const Items<uint16_t>& fields,
             const Items<int64_t>& values) {
            // The lists are parallel: fields[i] names what values[i] sets, so [3, 5] with [10, 20]
            // sets field 3 to 10 and field 5 to 20.
            return c.publish(inst, fields.values, values.values);
          },
          py::arg("inst"), py::arg("fields"), py::arg("values"),
          "Send a validated update (inst -1: every instrument). False when refused or closed.")
      .def("close", &LiveSlowChannel::close, "Later publishes return False.")
      .def_property_readonly("closed", &LiveSlowChannel::closed)
      .def_property_readonly("published", &LiveSlowChannel::published)
      .def_property_readonly("refused", &LiveSlowChannel::refused)
      .def("heartbeat", &LiveSlowChannel::heartbeat, py::arg("steady_ns"))
      .def("begin_call", &LiveSlowChannel::begin_call, py::arg("steady_ns"), py::arg("timeout_ns"))
      .def("end_call", &LiveSlowChannel::end_call, py::arg("steady_ns"))
      .def("fail", &LiveSlowChannel::fail, py::arg("code"),
           "Record a failure unless one is recorded; True when this one is kept.")
      .def(
          "failure", [](const LiveSlowChannel& c) { return static_cast<int>(c.failure()); },
          "The recorded failure code (0: none).")
      .def(
          "check",
          [](LiveSlowChannel& c, int64_t steady_ns) {
            // Not a pure query: the call may itself record the timeout. The cast hands Python an
            // ordinary integer code.
            return static_cast<int>(c.check(steady_ns));
          },
          py::arg("steady_ns"),
          "Watchdog check: records a timeout when a call ran past its deadline; the failure code.")
      .def_property_readonly("last_heartbeat", &LiveSlowChannel::last_heartbeat);
}

}  // namespace

void define_live_module(py::module_& m) {
  // Registered for this module alone, so exceptions crossing other pybind11 modules in the process
  // keep their own translation. It comes first so that it is in place before any function can be
  // called.
  py::register_local_exception_translator(&translate_exception);

  m.doc() = kModuleDoc;
  m.attr("__version__") = utf8(kReleaseVersion);
  m.def("build_info", &build_info,
        "Version, compiler and flags, the OpenSSL linked in, and the pybind11 and CPython ABI it "
        "was built for.");
  m.def(
      "set_ca_fallback_file", [](std::string path) { net::set_ca_fallback_file(std::move(path)); },
      py::arg("path"),
      "CA bundle used when SSL_CERT_FILE, SSL_CERT_DIR and the system bundles are absent.");
  m.def("ca_fallback_file", [] { return utf8(net::ca_fallback_file()); });
  // The lambda asks at each call, so the answer is not frozen at import.
  m.def(
      "ca_locations", [] { return ca_locations_dict(net::ca_locations()); },
      "Where TLS clients load CA certificates from: {'source', 'file', 'dir'}.");
  m.def("self_test", &self_test,
        "Loads the CA certificates a live session would use, runs a TLS handshake and a round "
        "trip in memory, and checks that an untrusted certificate is rejected. Raises "
        "RuntimeError on failure.");
  // Must precede run below: pybind11 writes a function's signature when it is defined, and a class
  // not yet registered would show there under its C++ name.
  define_slow_channel(m);
  m.def("slow_fills_capacity", &slow_fills_capacity, py::arg("orders_per_sec"),
        py::arg("longest_gap_ns"),
        "Internal: the fills ring capacity of a session (strategies/slow_channel).");
  m.def("_check_can_run", &check_can_run,
        "Internal: raises RuntimeError when a session runs in this process or it was forked "
        "during one.");
  m.def("load_config", &load_config, py::arg("path"), py::arg("allow_inline_secrets") = false,
        "Internal: {'strategy', 'params', 'instruments', 'warnings', 'orders_per_sec', "
        "'max_param_age_ms', 'reserved_cpus'} of a live configuration. Raises ValueError when it "
        "does not load.");
  m.def("check_config", &check_config, py::arg("path"), py::arg("dry_run") = false,
        py::arg("allow_inline_secrets") = false,
        "{'exit_code', 'errors', 'warnings', 'notes', 'venues'}: every check a session's start "
        "(a dry run's with dry_run) runs on the configuration, without a session or the network: "
        "exit_code 0 when a start would pass its settings, else the start's (2 a reference it "
        "cannot resolve, 4 a key a venue cannot read, 3 any other refusal), errors "
        "as the start prints them, warnings as it logs them (a setting it moves into range), "
        "venues each passing table's network and the hosts its URLs reach.");
  // No argument has a default, so the host must pass all nine. A None channel converts to a null
  // pointer, which run_entry refuses with its own message.
  m.def("run", &run_entry, py::arg("path"), py::arg("options"), py::arg("name"),
        py::arg("params"), py::arg("program"), py::arg("meta"), py::arg("channel"),
        py::arg("slow"), py::arg("slow_tid"),
        "Runs a live session of a compiled hot strategy with the GIL released "
        "(examples/sim_quoter/run_quoter.py is a host that calls it). With `slow` the engine "
        "feeds `channel` and the watchdog watches it and the thread `slow_tid` (0: none). "
        "Returns (exit code, hot hook error or None, hook calls).");
  // Defining it has no effect on forks; it acts only once it has been registered to run in the
  // child.
  m.def("_after_fork_in_child", &after_fork_in_child,
        "Internal (os.register_at_fork): a child forked while a session runs cannot run a "
        "session and gets the previous SIGINT/SIGTERM handlers back.");
  // Exported so that a host can compare run's exit code with a name instead of the number 7.
  m.attr("EXIT_SLOW_TIER") = py::int_(kExitSlowTier);
}

}  // namespace quovix::py_live
