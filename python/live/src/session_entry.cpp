/*
 * Runs one live session for a Python caller. run_entry claims the process-wide running flag,
 * checks the channel, copies its Python arguments into a HostSessionRequest and then runs the
 * session with the interpreter lock released. Conversion comes first because no Python object may
 * be touched without the lock. The outcome is turned back into a tuple once the lock is held
 * again. The option helpers give absent and None options the same default.
 */
#include "session_entry.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "host_session.hpp"
#include "hot_program.hpp"

namespace py = pybind11;

namespace quovix::py_live {
namespace {

// One option: absent or None gives the default, anything else converts or raises the
// binding's cast error.
py::object option(const py::dict& options, const char* key) {
  if (!options.contains(key)) return py::none();
  return options[key];
}

int64_t int_option(const py::dict& options, const char* key, int64_t fallback) {
  const py::object v = option(options, key);
  if (v.is_none()) return fallback;
  if (PyFloat_Check(v.ptr())) {
    // Naming the key makes the message useful, for instance options['duration_ns'], where the
    // plain cast error would give only types.
    throw py::cast_error(std::string("options['") + key + "']: a float is not an int");
  }
  return py::cast<int64_t>(v);
}

std::string text_option(const py::dict& options, const char* key) {
  const py::object v = option(options, key);
  return v.is_none() ? std::string() : py::cast<std::string>(v);
}

// Python truth, not text parsing: the string "false" is not empty and so counts as true.
bool truth_option(const py::dict& options, const char* key) {
  const py::object v = option(options, key);
  if (v.is_none()) return false;
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Clears the running flag on every way out of a call that set it.
struct RunningFlag {
  // Set only after enter_session succeeds. A call refused because another session runs must not
  // clear that session's flag on its way out.
  bool held = false;
  ~RunningFlag() {
    if (held) leave_session();
  }
};

}  // namespace

py::tuple run_entry(const std::string& path, const py::dict& options, const std::string& name,
                    const py::dict& params, const py::dict& program, const std::string& meta,
                    LiveSlowChannel* channel, Truth slow, int64_t slow_tid) {
  if (forked_in_session()) throw std::runtime_error(std::string(kForkedText));
  RunningFlag flag;
  if (!enter_session()) throw std::runtime_error(std::string(kRunningText));
  flag.held = true;
  // From here on a throw unwinds through flag, so a refused channel, program or option does not
  // block the next run.
  if (channel == nullptr || channel->channel() == nullptr) {
    throw std::invalid_argument("quovix: run() needs a SlowChannel");
  }
  if (channel->closed()) {
    throw std::invalid_argument("quovix: the SlowChannel belongs to a session that has ended");
  }
  HostSessionRequest r;
  r.channel = channel->channel();
  r.program = make_hot_spec(program);
  // Follows make_hot_spec because it needs param_bytes. The fields are read a second time since
  // the program keeps only offsets and kinds, while the table takes the full descriptors.
  r.table = std::make_unique<ParamTable>(read_param_fields(program), r.program.param_bytes);

  r.path = path;
  r.options.duration_ns = int_option(options, "duration_ns", 0);
  r.options.dry_run = truth_option(options, "dry_run");
  r.options.record_raw = text_option(options, "record_raw");
  r.options.journal = text_option(options, "journal");
  r.options.no_journal = truth_option(options, "no_journal");
  r.options.status = text_option(options, "status");
  r.options.no_status = truth_option(options, "no_status");
  r.options.standby = truth_option(options, "standby");
  r.options.takeover = truth_option(options, "takeover");
  r.log = text_option(options, "log");
  r.allow_inline_secrets = truth_option(options, "allow_inline_secrets");
  // The default of -1 keeps an absent setting distinct from an explicit 0.
  r.max_param_age_ms = int_option(options, "max_param_age_ms", -1);

  for (auto [key, value] : params) {
    // A bool becomes the text the configuration loader gives one, which the bool parser
    // reads; str() would give "True".
    std::string text = py::isinstance<py::bool_>(value)
                           ? std::string(value.ptr() == Py_True ? "true" : "false")
                           : py::cast<std::string>(py::str(value));
    // Keys become text as well, so 1 and "1" share one entry and the later in dict order wins.
    r.params[py::cast<std::string>(py::str(key))] = std::move(text);
  }
  r.name = name;
  r.meta = meta;
  r.slow = slow.value;
  r.slow_tid = slow_tid;

  HostSessionOutcome out;
  {
    // The request holds converted C++ values by now, so other Python threads can run for the whole
    // session.
    py::gil_scoped_release unlocked;
    out = run_host_session(r);
  }
  py::object failure = py::none();
  // The error fields are read only when a hook failed; otherwise the second item of the result
  // stays None.
  if (out.hooks.failed) {
    py::dict d;
    d["status"] = py::int_(static_cast<int32_t>(out.hooks.error.status));
    d["fail_code"] = py::int_(static_cast<int32_t>(out.hooks.error.fail_code));
    d["hook"] = py::str(std::string(hook_name(out.hooks.error.hook)));
    d["timer"] = py::int_(out.hooks.error.timer);
    d["now_ns"] = py::int_(out.hooks.error.now_ns);
    failure = std::move(d);
  }
  return py::make_tuple(out.exit_code, failure, out.hooks.calls);
}

}  // namespace quovix::py_live
