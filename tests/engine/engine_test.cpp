// The plugin engine through the real liblibrylserver.so: real plugin
// libraries (built into "plugin/" beside this program), real workflow files
// in a temporary directory, and the log lines on standard output. The
// plugins report what happens to them (create, run, destroy, ...) through
// engine_test_event below.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.h"
#include "process.h"
#include "ryl/engine/Context.h"
#include "ryl/engine/Object.h"
#include "ryl/engine/Plugin.h"
#include "ryl/engine/PluginHelper.h"
#include "ryl/engine/Workflow.h"

using namespace engine_support;
using libryl::engine::Context;
using libryl::engine::CreateFunction;
using libryl::engine::Object;
using libryl::engine::Plugin;
using libryl::engine::PluginHelper;
using libryl::engine::Work;
using libryl::engine::Workflow;

namespace {
// Guards g_events, because plugins report from whichever thread runs them, including the threads
// of the concurrency case.
std::mutex g_eventsMutex;
std::vector<std::string> g_events;  // "<what>:<plugin tag>", in the order they came
}  // namespace

// C linkage and default visibility let the plugin libraries, opened with dlopen, resolve this
// function in the test program by its plain name.
extern "C" __attribute__((visibility("default"))) void engine_test_event(const char* event);
extern "C" __attribute__((visibility("default"))) void engine_test_event(const char* event) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.push_back(event);
}

namespace {

constexpr size_t npos = std::string::npos;

// Each case starts from an empty record, so every count and order refers to that case alone.
void clear_events() {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  g_events.clear();
}

// The tags of the events of one kind ("run", "destroy", ...), in order.
std::vector<std::string> events_of(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_eventsMutex);
  std::vector<std::string> tags;
  const std::string prefix = what + ":";
  for (const std::string& e : g_events) {
    // The match includes the colon, so "run" does not also pick up a kind like "runner"; the event
    // "create:tag_a" yields "tag_a".
    if (e.compare(0, prefix.size(), prefix) == 0) tags.push_back(e.substr(prefix.size()));
  }
  return tags;
}

size_t count_of(const std::string& what) { return events_of(what).size(); }

using Tags = std::vector<std::string>;

// clang-format off
const char* const kPlugins[] = {"tag_a.so",        "tag_b.so",     "tag_c.so",       "echo.so",
                                "stop.so",         "keeper.so",    "throw_run.so",   "throw_int.so",
                                "throw_create.so", "throw_destroy.so", "null_create.so", "no_destroy.so",
                                "missing_symbol.so", "reentrant.so"};

// The switch defaults to "on"; cases pass "off", "Off" or "ON" to reach the parser's refusals.
std::string plugin(const std::string& name, const std::string& on = "on") {
  return "<plugin name=\"" + name + "\" switch=\"" + on + "\"/>";
}
std::string work(const std::string& name, const std::string& on, const std::string& plugins) {
  return "<work name=\"" + name + "\" switch=\"" + on + "\">" + plugins + "</work>";
}
// The declaration and the comment come before the root in every file, so each load also shows that
// the parser skips them.
std::string flow(const std::string& works) {
  return "<?xml version=\"1.0\"?>\n<!-- a test workflow -->\n<workflow>" + works + "</workflow>\n";
}

// A name no other test case (in this process or a parallel one) uses.
std::string unique_name(const std::string& stem) {
  // Process id plus a per-process counter: in process 4242, unique_name("get") gives
  // "get_4242_0.so" and the next call gives "get_4242_1.so".
  static std::atomic<int> next{0};
  return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(next++) + ".so";
}

// A copy of a built plugin under a unique name in the plugin directory.
class PluginCopy {
 public:
  // A separate file that dlopen maps apart from the built plugin, so a case can watch this copy
  // being mapped and unmapped on its own. The default mode 0644 leaves it writable by its owner
  // only.
  PluginCopy(const std::string& from, const std::string& stem, mode_t mode = 0644)
      : m_name(unique_name(stem)), m_path(plugin_path(m_name)) {
    copy_file(plugin_path(from), m_path, mode);
  }
  // Unlinking removes only the name; a mapping that the engine still holds stays usable.
  ~PluginCopy() { unlink(m_path.c_str()); }
  const std::string& name() const { return m_name; }
  const std::string& path() const { return m_path; }

 private:
  std::string m_name;
  std::string m_path;
};
// clang-format on

// Made with the public interface, as an application would.
Plugin* make_plugin(const std::string& name) {
  // The library is found by its name alone through the process's helper; a null create means that
  // it could not be loaded or lacks the symbol.
  auto create = reinterpret_cast<CreateFunction>(PluginHelper::instance().get(name, "create"));
  if (create == nullptr) return nullptr;
  Plugin* made = create();
  // Name and switch are what a workflow file would set; the chain later finds the library's
  // destroy by this name.
  made->set_name(name);
  made->set_switch(true);
  return made;
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A build under umask 002 leaves them group-writable, which the engine
    // refuses. Idempotent, so parallel cases do not disturb each other.
    clear_group_write(plugin_dir());
    // The plugin directory and each listed library; copies made by the cases get explicit modes
    // instead.
    for (const char* name : kPlugins) clear_group_write(plugin_path(name));
    clear_events();
    // A temporary directory that could not be made fails here once instead of in every file write.
    ASSERT_TRUE(m_dir.ok());
  }

  // Each call writes a new numbered file (workflow0.xml, workflow1.xml, ...), so no case rewrites
  // a file that an earlier Workflow read; the result is used as the file's path.
  std::string workflow(const std::string& text) {
    return m_dir.write("workflow" + std::to_string(m_files++) + ".xml", text);
  }

  TempDir m_dir{"ryl-engine"};
  int m_files = 0;
};

// The suites are named so that "ctest -R engine" picks them out.
class engine_workflow : public EngineFixture {};
class engine_helper : public EngineFixture {};

// Each log line in order, from one position on; a failure names the first missing one.
void expect_lines(const std::string& log, const std::string& level, const Tags& messages) {
  // Each search starts at the previous match, so the messages must appear in this order; the
  // ASSERT stops at the first one that is missing.
  size_t at = 0;
  for (const std::string& message : messages) {
    at = find_line(log, level, message, at);
    ASSERT_NE(at, npos) << "no " << level << " line \"" << message << "\" (in order) in:\n" << log;
  }
}

// Context owns what it holds: replacing a key deletes the old object unless it is the same
// pointer, and destroying the context deletes what remains.
TEST(engine_context, OwnsItsObjectsAndDeletesOneThatIsReplaced) {
  struct Counted : Object {
    explicit Counted(std::vector<std::string>* gone, std::string name) : m_gone(gone), m_name(std::move(name)) {}
    ~Counted() override { m_gone->push_back(m_name); }
    std::vector<std::string>* m_gone;
    std::string m_name;
  };
  std::vector<std::string> gone;
  {
    Context context;
    Counted* first = new Counted(&gone, "first");
    context.set_object("k", first);
    context.set_object("k", first);  // the same object again is kept, not freed
    EXPECT_TRUE(gone.empty());
    context.set_object("k", new Counted(&gone, "second"));
    EXPECT_EQ(gone, Tags({"first"}));
    context.set_object("other", new Counted(&gone, "third"));
    // A null object is stored without deleting anything, and objects() counts it, hence 3 entries:
    // "k", "other" and "none".
    context.set_object("none", nullptr);
    context.ints()["n"] = 7;
    context.strings()["input"] = "x";
    EXPECT_EQ(context.objects().size(), 3u);
    EXPECT_EQ(context.ints().at("n"), 7);
  }
  // "first" went at the replacement; "second" and "third" go only when the context leaves scope.
  EXPECT_EQ(gone, Tags({"first", "second", "third"}));
}

// Each case loads one file into a fresh Workflow, runs work "w" on "hello" if the load succeeded,
// and compares the result, the output, the plugins that ran and the ERROR lines.
TEST_F(engine_workflow, LoadsAndRunsWorkflows) {
  struct Case {
    const char* what;
    std::string works;
    bool loads;
    size_t created;      // plugins made during the load
    bool runs;           // run("w") after a load that succeeded
    std::string output;  // "untouched" for a run that must leave it alone
    Tags errors;         // ERROR lines, in order
    Tags ran;            // plugins whose run was called, in order
  };
  // A sentinel: a run that fails before any plugin touches the output must leave the output equal
  // to it.
  const std::string untouched = "untouched";
  const std::string dir = plugin_dir();
  // clang-format off
  const Case cases[] = {
      {"the enabled plugins run in file order on the input",
       work("w", "on", plugin("echo.so") + plugin("tag_a.so") + plugin("tag_b.so")), true, 3, true,
       "[hello],tag_a,tag_b", {}, {"echo", "tag_a", "tag_b"}},
      {"the only plugin switched off", work("w", "on", plugin("tag_a.so", "off")), true, 1, true, "", {}, {}},
      {"a switched-off plugin between two", work("w", "on", plugin("tag_a.so") + plugin("tag_b.so", "off") + plugin("tag_c.so")),
       true, 3, true, "tag_a,tag_c", {}, {"tag_a", "tag_c"}},
      {"the second of three returns false", work("w", "on", plugin("tag_a.so") + plugin("stop.so") + plugin("tag_b.so")),
       true, 3, true, "tag_a,stop", {}, {"tag_a", "stop"}},
      {"a plugin that throws", work("w", "on", plugin("tag_a.so") + plugin("throw_run.so") + plugin("tag_b.so")),
       true, 3, false, "tag_a", {"work: w, plugin: throw_run.so, run threw: run failed in throw_run"},
       {"tag_a", "throw_run"}},
      {"a plugin that throws something else", work("w", "on", plugin("throw_int.so") + plugin("tag_a.so")), true, 2,
       false, "", {"work: w, plugin: throw_int.so, run threw: an exception that is not a std::exception"},
       {"throw_int"}},
      {"a work without plugins", work("w", "on", ""), true, 0, true, "", {}, {}},
      {"a work without plugins, in short", "<work name=\"w\" switch=\"on\"/>", true, 0, true, "", {}, {}},
      {"a root without children", "", true, 0, false, untouched, {"work: w is not exist!"}, {}},
      {"a work switched off", work("w", "off", plugin("tag_a.so")), true, 1, false, untouched,
       {"work: w is switch off!"}, {}},
      {"a work switch in upper case", work("w", "ON", plugin("tag_a.so")), false, 0, false, "",
       {"plugin switch: w is not supported: ON"}, {}},
      {"a work without a switch", "<work name=\"w\">" + plugin("tag_a.so") + "</work>", false, 0, false, "",
       {"plugin switch: w is not supported: "}, {}},
      {"a plugin switch in upper case", work("w", "on", plugin("tag_a.so") + plugin("tag_b.so", "Off")), false, 2,
       false, "", {"plugin tag_b.so switch: Off is not supported"}, {}},
      {"a plugin without a switch", work("w", "on", plugin("tag_a.so") + "<plugin name=\"tag_b.so\"/>"), false, 2,
       false, "", {"plugin tag_b.so switch:  is not supported"}, {}},
      {"a child not named plugin", work("w", "on", plugin("tag_a.so") + "<filter name=\"tag_b.so\" switch=\"on\"/>"),
       false, 1, false, "", {"plugin tag_b.so elem: filter is not supported"}, {}},
      {"a missing library", work("w", "on", plugin("tag_a.so") + plugin("missing.so")), false, 1, false, "",
       {"load plugin failure: " + dir + "/missing.so: cannot open shared object file: No such file or directory",
        "load plugin failure: missing.so"},
       {}},
      {"a library with an undefined symbol", work("w", "on", plugin("tag_a.so") + plugin("missing_symbol.so")), false,
       1, false, "",
       {"load plugin failure: " + dir + "/missing_symbol.so: undefined symbol: engine_test_missing_function",
        "load plugin failure: missing_symbol.so"},
       {}},
      {"create returns null", work("w", "on", plugin("tag_a.so") + plugin("null_create.so")), false, 1, false, "",
       {"plugin: null_create.so, create returned no plugin"}, {}},
      {"create throws", work("w", "on", plugin("tag_a.so") + plugin("throw_create.so")), false, 1, false, "",
       {"plugin: throw_create.so, create threw: create failed in throw_create"}, {}},
      {"a plugin name that leaves the plugin directory", work("w", "on", plugin("tag_a.so") + plugin("../plugin/tag_b.so")),
       false, 1, false, "",
       {"load plugin failure: plugin name is not a plain file name: ../plugin/tag_b.so",
        "load plugin failure: ../plugin/tag_b.so"},
       {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // SCOPED_TRACE names the case in every failure below, since all the cases share one loop body.
    SCOPED_TRACE(c.what);
    clear_events();
    const std::string path = workflow(flow(c.works));
    bool loaded = false;
    bool ran = false;
    std::string output = untouched;
    Tags madeAtLoad, destroyedAtLoad;
    // Load and run both happen inside the capture. The events are read before the run, so
    // madeAtLoad and destroyedAtLoad describe the load alone, and the assertions stay outside as
    // log_of requires.
    const std::string log = log_of([&] {
      Workflow workflow_;
      loaded = workflow_.load(path);
      madeAtLoad = events_of("create");
      destroyedAtLoad = events_of("destroy");
      if (loaded) ran = workflow_.run("w", "hello", output);
    });
    EXPECT_EQ(loaded, c.loads);
    EXPECT_EQ(madeAtLoad.size(), c.created);
    if (loaded) {
      EXPECT_EQ(ran, c.runs);
      // A failed run may still have written the output: the throwing cases leave what ran before
      // the throw (for example "tag_a"), while a missing or switched-off work leaves the sentinel.
      EXPECT_EQ(output, c.output);
      EXPECT_EQ(events_of("run"), c.ran);
    } else {
      // Nothing made for the work that failed outlives the load.
      EXPECT_EQ(destroyedAtLoad, madeAtLoad);
    }
    // Every created plugin is destroyed by the end of the case, in creation order, because the
    // Workflow leaves scope inside the lambda.
    EXPECT_EQ(events_of("destroy"), events_of("create"));
    expect_lines(log, "ERROR", c.errors);
  }
}

TEST_F(engine_workflow, ARootWithoutWorksLoadsNothingAndSucceeds) {
  // Three forms of an empty root: self-closing, opened and closed, and one holding only whitespace
  // and a comment.
  const std::string texts[] = {"<workflow/>", "<workflow></workflow>", "<workflow>\n  <!-- none yet -->\n</workflow>"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string path = workflow(text);
    bool loaded = false;
    const std::string log = log_of([&] {
      Workflow workflow_;
      loaded = workflow_.load(path);
    });
    EXPECT_TRUE(loaded);
    // ",ERROR," matches the level field of any ERROR line, whatever its message.
    EXPECT_EQ(log.find(",ERROR,"), npos) << log;
  }
}

TEST_F(engine_workflow, LogsTheLoadedFileAndDestroysPluginsInChainOrder) {
  const std::string path =
      workflow(flow(work("w", "on", plugin("tag_b.so") + plugin("tag_a.so") + plugin("tag_c.so"))));
  // Allocated on the heap so the destruction happens at a chosen point, after the load's events
  // have been checked.
  Workflow* workflow_ = new Workflow;
  bool loaded = false;
  const std::string log = log_of([&] { loaded = workflow_->load(path); });
  ASSERT_TRUE(loaded);
  EXPECT_NE(find_line(log, "INFO", "load workflow success: " + path), npos) << log;
  EXPECT_TRUE(events_of("destroy").empty());
  delete workflow_;
  // Both the destroy events and the dtor events follow the chain's order in the file (b, a, c),
  // not the order of the names.
  EXPECT_EQ(events_of("destroy"), Tags({"tag_b", "tag_a", "tag_c"}));
  EXPECT_EQ(events_of("dtor"), Tags({"tag_b", "tag_a", "tag_c"}));
}

TEST_F(engine_workflow, TheWorksBeforeAFailingElementStayStored) {
  Workflow workflow_;
  // The middle work holds a <filter> element, so the load fails there; "first" stays stored and
  // runs, and "third" is never read.
  EXPECT_FALSE(workflow_.load(workflow(flow(work("first", "on", plugin("tag_a.so")) +
                                            work("w", "on", "<filter name=\"tag_b.so\" switch=\"on\"/>") +
                                            work("third", "on", plugin("tag_c.so"))))));
  std::string output;
  EXPECT_TRUE(workflow_.run("first", "", output));
  EXPECT_EQ(output, "tag_a");
  output = "untouched";
  EXPECT_FALSE(workflow_.run("third", "", output));
  EXPECT_EQ(output, "untouched");
  EXPECT_EQ(count_of("create:tag_c"), 0u);  // nothing after the failure is read
}

TEST_F(engine_workflow, ALaterWorkOfTheSameNameRunsAndTheEarlierIsDestroyedAtOnce) {
  Workflow workflow_;
  ASSERT_TRUE(
      workflow_.load(workflow(flow(work("w", "on", plugin("tag_a.so")) + work("w", "on", plugin("tag_b.so"))))));
  // The first "w", holding tag_a, is destroyed during the load itself, as soon as the second "w"
  // replaces it and before any run.
  EXPECT_EQ(events_of("destroy"), Tags({"tag_a"}));
  std::string output;
  EXPECT_TRUE(workflow_.run("w", "", output));
  EXPECT_EQ(output, "tag_b");

  // A later file replaces too.
  ASSERT_TRUE(workflow_.load(workflow(flow(work("w", "on", plugin("tag_c.so"))))));
  // Loading another file into the same Workflow replaces "w" again and destroys tag_b; tag_a's
  // earlier destroy stays in the record.
  EXPECT_EQ(events_of("destroy"), Tags({"tag_a", "tag_b"}));
  EXPECT_TRUE(workflow_.run("w", "", output));
  EXPECT_EQ(output, "tag_c");
  // Only the stored work ever ran; tag_a was replaced before any run.
  EXPECT_EQ(events_of("run"), Tags({"tag_b", "tag_c"}));
}

TEST_F(engine_workflow, AnUnknownWorkLeavesTheOutputUntouched) {
  Workflow workflow_;
  ASSERT_TRUE(workflow_.load(workflow(flow(work("w", "on", plugin("tag_a.so"))))));
  std::string output = "untouched";
  bool ran = true;
  // An unknown name is reported at ERROR and returns false before any plugin runs.
  const std::string log = log_of([&] { ran = workflow_.run("never", "x", output); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(output, "untouched");
  EXPECT_NE(find_line(log, "ERROR", "work: never is not exist!"), npos) << log;
  EXPECT_TRUE(events_of("run").empty());
}

// keeper leaves an object in the context and reports an "object" event on each run; two runs with
// equal output and two events show that the context is not carried over.
TEST_F(engine_workflow, TheObjectsAPluginLeavesInTheContextGoWhenTheRunEnds) {
  Workflow workflow_;
  ASSERT_TRUE(workflow_.load(workflow(flow(work("w", "on", plugin("keeper.so") + plugin("tag_a.so"))))));
  std::string output;
  ASSERT_TRUE(workflow_.run("w", "", output));
  EXPECT_EQ(output, "keeper,tag_a");
  EXPECT_EQ(events_of("object"), Tags({"keeper"}));
  ASSERT_TRUE(workflow_.run("w", "", output));
  EXPECT_EQ(output, "keeper,tag_a");  // each run starts from an empty context
  EXPECT_EQ(events_of("object"), Tags({"keeper", "keeper"}));
}

// Builds a Work directly, without a workflow file: plugins are made through make_plugin and
// appended to the chain.
TEST_F(engine_workflow, WorkRunIsFalseWhenTheChainIsCutShort) {
  struct Case {
    const char* what;
    Tags chain;
    bool result;
    Tags ran;
  };
  const Case cases[] = {
      {"every plugin returns true", {"tag_a.so", "tag_b.so"}, true, {"tag_a", "tag_b"}},
      {"the second returns false", {"tag_a.so", "stop.so", "tag_b.so"}, false, {"tag_a", "stop"}},
      {"the second throws", {"tag_a.so", "throw_run.so", "tag_b.so"}, false, {"tag_a", "throw_run"}},
      {"no plugins", {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_events();
    {
      // The Work is switched on and is destroyed at the end of this block, which destroys the
      // plugins appended to it.
      Work chain("w", true);
      for (const std::string& name : c.chain) {
        Plugin* made = make_plugin(name);
        ASSERT_NE(made, nullptr) << name;
        // append takes the plugin, so no delete follows here.
        chain.append(made);
      }
      Context context;
      // A plugin that returns false or throws ends the chain, and run then gives false; an empty
      // chain gives true.
      EXPECT_EQ(chain.run(context), c.result);
      EXPECT_EQ(events_of("run"), c.ran);
    }
    // append found each plugin's "destroy" by its name.
    EXPECT_EQ(events_of("destroy"), events_of("create"));
    // Each appended plugin is destroyed exactly once: three destroys for the three-plugin cases,
    // none for the empty chain.
    EXPECT_EQ(count_of("destroy"), c.chain.size());
  }
}

// throw_destroy's destroy throws; the workflow's destructor logs it and still goes on to destroy
// tag_a after it.
TEST_F(engine_workflow, AThrowingDestroyIsLoggedAndTheOtherPluginsAreStillDestroyed) {
  auto* workflow_ = new Workflow;
  ASSERT_TRUE(workflow_->load(workflow(flow(work("w", "on", plugin("throw_destroy.so") + plugin("tag_a.so"))))));
  // The deletion runs inside log_of, so the ERROR line from the throwing destroy is captured.
  const std::string log = log_of([&] { delete workflow_; });
  EXPECT_EQ(events_of("destroy"), Tags({"throw_destroy", "tag_a"}));
  EXPECT_EQ(events_of("dtor"), Tags({"throw_destroy", "tag_a"}));
  EXPECT_NE(find_line(log, "ERROR", "plugin: throw_destroy.so, destroy threw: destroy failed in throw_destroy"), npos)
      << log;
}

// no_destroy.so has no destroy symbol: the lack is logged once at load, its plugin still runs, and
// at destruction the plugin is skipped instead of the symbol being looked up again.
TEST_F(engine_workflow, ALibraryWithoutDestroyIsReportedAtCreationAndItsPluginsAreLeftAlone) {
  const std::string path = workflow(flow(work("w", "on", plugin("no_destroy.so") + plugin("tag_a.so"))));
  auto* workflow_ = new Workflow;
  bool loaded = false;
  const std::string atLoad = log_of([&] { loaded = workflow_->load(path); });
  ASSERT_TRUE(loaded);
  EXPECT_NE(find_line(atLoad, "ERROR", "plugin: no_destroy.so, undefined symbol: destroy"), npos) << atLoad;
  std::string output;
  EXPECT_TRUE(workflow_->run("w", "", output));
  EXPECT_EQ(output, "no_destroy,tag_a");
  const std::string atDestruction = log_of([&] { delete workflow_; });
  EXPECT_EQ(events_of("destroy"), Tags({"tag_a"}));
  EXPECT_EQ(events_of("dtor"), Tags({"tag_a"}));  // no_destroy's plugin is never deleted
  EXPECT_EQ(atDestruction.find("undefined symbol"), npos) << "looked up again at destruction:\n" << atDestruction;
}

// A copy under a unique name, so unloading it cannot disturb the other cases that use tag_c.so.
TEST_F(engine_helper, AnUnloadedLibraryStaysMappedUntilItsLastPluginIsDestroyed) {
  PluginCopy copy("tag_c.so", "unload");
  PluginHelper& helper = PluginHelper::instance();
  {
    Workflow workflow_;
    ASSERT_TRUE(workflow_.load(workflow(flow(work("w", "on", plugin(copy.name()))))));
    ASSERT_TRUE(is_mapped(copy.path()));
    // The unload comes while a plugin from the library still exists; the library stays mapped and
    // the plugin keeps running.
    helper.unload(copy.name());
    EXPECT_TRUE(is_mapped(copy.path()));
    std::string output;
    EXPECT_TRUE(workflow_.run("w", "", output));
    EXPECT_EQ(output, "tag_c");
  }
  // The end of the workflow destroys tag_c's plugin, which releases the last hold on the library.
  EXPECT_EQ(events_of("destroy"), Tags({"tag_c"}));
  // Closed with its last plugin, and not opened again to find "destroy".
  EXPECT_FALSE(is_mapped(copy.path()));
}

// A helper made locally, not the process's own, loads two copies; unload closes one of them at
// once, and destroying the helper leaves the other one mapped.
TEST_F(engine_helper, ADestroyedHelperLeavesItsLibrariesMapped) {
  PluginCopy kept("tag_a.so", "kept");
  PluginCopy closed("tag_a.so", "closed");
  {
    PluginHelper helper;
    helper.load(kept.name());
    helper.load(closed.name());
    ASSERT_TRUE(is_mapped(kept.path()));
    ASSERT_TRUE(is_mapped(closed.path()));
    helper.unload(closed.name());
    EXPECT_FALSE(is_mapped(closed.path()));
  }
  EXPECT_TRUE(is_mapped(kept.path()));
}

// get opens the library on first use: the copy is not mapped before the call, and afterwards the
// returned address equals dlsym on the now-mapped library.
TEST_F(engine_helper, GetLoadsOnFirstUseAndReportsWhatIsMissing) {
  PluginHelper& helper = PluginHelper::instance();
  PluginCopy copy("tag_a.so", "get");
  ASSERT_FALSE(is_mapped(copy.path()));
  void* create = helper.get(copy.name(), "create");
  ASSERT_NE(create, nullptr);
  // RTLD_NOLOAD only finds a library that is already mapped, so a non-null handle shows that get
  // mapped it; dlclose drops the reference that this check added.
  void* handle = dlopen(copy.path().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(create, dlsym(handle, "create"));
  dlclose(handle);

  // Non-null values are set first, so a null afterwards shows that get wrote it.
  void* noSuchSymbol = &helper;
  void* missing = &helper;
  const std::string log = log_of([&] {
    noSuchSymbol = helper.get(copy.name(), "no_such_symbol");
    missing = helper.get("missing.so", "create");
  });
  EXPECT_EQ(noSuchSymbol, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(find_line(log, "ERROR", "plugin: " + copy.name() + ", undefined symbol: no_such_symbol"), npos) << log;
  expect_lines(log, "ERROR",
               {"load plugin failure: " + plugin_path("missing.so") +
                    ": cannot open shared object file: No such file or directory",
                "load plugin failure: missing.so"});
  // Unloaded so that the helper no longer holds the copy once PluginCopy unlinks it.
  helper.unload(copy.name());
}

// The cases run in order on one copy: load, repeated load, unload and repeated unload each change
// the state the next case sees.
TEST_F(engine_helper, LoadAndUnloadMessages) {
  PluginHelper& helper = PluginHelper::instance();
  PluginCopy copy("tag_b.so", "messages");
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* level;
    std::string line;  // empty: no ERROR line
  };
  const Case cases[] = {
      {"load of an empty name", [&] { helper.load(""); }, "ERROR", "load plugin failure: plugin is empty."},
      {"first load", [&] { helper.load(copy.name()); }, "", ""},
      {"second load", [&] { helper.load(copy.name()); }, "DEBUG", "plugin is already exist."},
      {"unload of an empty name", [&] { helper.unload(""); }, "ERROR", "unload plugin failure: plugin is empty."},
      {"unload", [&] { helper.unload(copy.name()); }, "", ""},
      {"second unload", [&] { helper.unload(copy.name()); }, "ERROR", "unload plugin failure: plugin is not exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = log_of(c.call);
    if (c.line.empty()) {
      // An empty expected line means the call must log no ERROR line at all.
      EXPECT_EQ(log.find(",ERROR,"), npos) << log;
    } else {
      EXPECT_NE(find_line(log, c.level, c.line), npos) << log;
    }
  }
  // After the last unload the copy is closed.
  EXPECT_FALSE(is_mapped(copy.path()));
}

TEST_F(engine_helper, ShowLogsEveryLibraryInNameOrder) {
  PluginHelper& helper = PluginHelper::instance();
  helper.load("tag_b.so");
  helper.load("tag_a.so");
  // Rebuilds the expected show line: the dlopen handle cut to its low 32 bits and printed with %x,
  // the same cast that LogAddress makes.
  auto line_of = [](const std::string& name) {
    void* handle = dlopen(plugin_path(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    char hex[32];
    snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    if (handle != nullptr) dlclose(handle);
    return "plugin: name=" + name + " handle=" + hex;
  };
  // tag_a comes before tag_b although tag_b was loaded first: show goes by name.
  const Tags expected = {line_of("tag_a.so"), line_of("tag_b.so")};
  expect_lines(log_of([&] { helper.show(); }), "DEBUG", expected);
}

TEST_F(engine_helper, APluginNameMustBeAPlainFileName) {
  PluginHelper& helper = PluginHelper::instance();
  // Relative, parent, nested and absolute paths, and a 13-byte name with a NUL after "tag_a.so";
  // that name is refused even though its C string would name a valid plugin.
  const std::string names[] = {".",
                               "..",
                               "../plugin/tag_a.so",
                               "./tag_a.so",
                               "sub/tag_a.so",
                               plugin_path("tag_a.so"),
                               std::string("tag_a.so\0.txt", 13)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    void* create = &helper;
    const std::string log = log_of([&] { create = helper.get(name, "create"); });
    EXPECT_EQ(create, nullptr);
    const std::string shown = name.c_str();  // what %s prints
    expect_lines(
        log, "ERROR",
        {"load plugin failure: plugin name is not a plain file name: " + shown, "load plugin failure: " + shown});
  }
}

// Each case puts something at a fresh unique name and asks get for it; a refusal gives the file's
// reason and then the generic failure line, in that order.
TEST_F(engine_helper, APluginFileOthersCouldChangeIsRefused) {
  PluginHelper& helper = PluginHelper::instance();
  const std::string source = plugin_path("tag_a.so");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string reason;  // empty: it loads
    bool needs_root;
    bool own_file;  // not another name for a library that may be loaded anyway
  };
  const Case cases[] = {
      {"a safe copy", [&](const std::string& p) { copy_file(source, p, 0644); }, "", false, true},
      {"writable by group", [&](const std::string& p) { copy_file(source, p, 0664); }, "is writable by group or others",
       false, true},
      {"writable by others", [&](const std::string& p) { copy_file(source, p, 0646); },
       "is writable by group or others", false, true},
      {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(source.c_str(), p.c_str()), 0); },
       "is a symbolic link", false, false},
      {"a directory", [&](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, "is not a regular file",
       false, true},
      {"owned by another user",
       [&](const std::string& p) {
         copy_file(source, p, 0644);
         // A user id other than this process's; chown to it needs root, hence needs_root.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "is owned by another user", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without root the case is skipped, with a printed note.
    if (c.needs_root && geteuid() != 0) {
      printf("not checked without root: %s\n", c.what);
      continue;
    }
    const std::string name = unique_name("unsafe");
    const std::string path = plugin_path(name);
    c.make(path);
    void* create = nullptr;
    const std::string log = log_of([&] { create = helper.get(name, "create"); });
    if (c.reason.empty()) {
      EXPECT_NE(create, nullptr) << log;
      helper.unload(name);
    } else {
      EXPECT_EQ(create, nullptr);
      expect_lines(log, "ERROR",
                   {"load plugin failure: plugin file " + path + ": " + c.reason, "load plugin failure: " + name});
      // The link points at tag_a.so, which other cases may already have mapped, so the mapping is
      // only checked for files of the case's own.
      if (c.own_file) {
        EXPECT_FALSE(is_mapped(path));
      }
    }
    // remove_tree also clears the directory case and removes the link without touching tag_a.so.
    remove_tree(path);
  }
}

// A helper made with a root looks in that root's plugin directory and
// nowhere else; the process's helper keeps looking beside the program; an
// empty root loads nothing and asks the loader nothing.
TEST_F(engine_helper, AHelperLoadsFromTheRootItWasMadeWith) {
  // A private root whose plugin directory holds only_here.so, which the program's own plugin
  // directory lacks.
  const std::string root = m_dir.path() + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/plugin").c_str(), 0755), 0);
  copy_file(plugin_path("tag_a.so"), root + "/plugin/only_here.so", 0644);
  PluginHelper rooted(root);
  // The braces make an object with an empty root; with parentheses this line would declare a
  // function.
  PluginHelper unrooted{std::string()};
  struct Case {
    const char* what;
    PluginHelper* helper;
    bool found;
    const char* line;  // an ERROR line expected when nothing is found
    bool loaderAsked;
  };
  const Case cases[] = {
      {"made with the root", &rooted, true, nullptr, true},
      {"the process's own", &PluginHelper::instance(), false, "load plugin failure: only_here.so", true},
      {"made with an empty root", &unrooted, false,
       "load plugin failure: the root path is empty (the program's directory is unknown)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* create = nullptr;
    const std::string log = log_of([&] { create = c.helper->get("only_here.so", "create"); });
    EXPECT_EQ(create != nullptr, c.found) << log;
    if (c.line != nullptr) {
      EXPECT_NE(find_line(log, "ERROR", c.line), npos) << log;
    }
    // An empty root must fail before dlopen, so no loader message may appear.
    if (!c.loaderAsked) {
      EXPECT_EQ(log.find("cannot open shared object file"), npos) << "the loader was asked anyway:\n" << log;
    }
    // Only a helper that found the library unloads it, so nothing stays held past the case.
    if (create != nullptr) c.helper->unload("only_here.so");
  }
}

// ENGINE_ROOT_PROBE is a separate program that asks for tag_a.so's create and prints create=found
// or create=null.
TEST_F(engine_helper, WithoutTheProgramsPathNoPluginIsLoaded) {
  {
    // Where it was built, beside the plugin directory, the probe finds tag_a.so.
    TestProcess probe(ENGINE_ROOT_PROBE);
    ASSERT_TRUE(probe.wait(30000));
    EXPECT_EQ(probe.exitCode(), 1) << probe.output();
    EXPECT_NE(probe.output().find("create=found"), npos) << probe.output();
  }
  // Copied where its path no longer fits the buffer /proc/self/exe is read
  // into, the root path comes back empty.
  std::string dir = m_dir.path();
  // Five nested directories of 240 characters each add 5 × 241 = 1205 characters to the path,
  // while each single name stays within the usual 255-byte limit.
  for (int i = 0; i < 5; ++i) {
    dir += "/" + std::string(240, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  ASSERT_EQ(mkdir((dir + "/plugin").c_str(), 0755), 0);
  copy_file(plugin_path("tag_a.so"), dir + "/plugin/tag_a.so", 0644);
  const std::string program = dir + "/probe";
  // Mode 0755 so the copy can be executed; it finds plugin/tag_a.so beside it only if it learns
  // its own path.
  copy_file(ENGINE_ROOT_PROBE, program, 0755);
  TestProcess probe(program);
  ASSERT_TRUE(probe.wait(30000));
  const std::string log = probe.output();
  EXPECT_EQ(probe.exitCode(), 0) << log;
  EXPECT_NE(log.find("create=null"), npos) << log;
  EXPECT_NE(find_line(log, "ERROR", "load plugin failure: the root path is empty (the program's directory is unknown)"),
            npos)
      << log;
  EXPECT_EQ(log.find("cannot open shared object file"), npos) << "the loader was asked anyway:\n" << log;
}

// Each malformed or missing file throws std::logic_error out of load, and the work already stored
// ("kept", with tag_a) still runs unchanged.
TEST_F(engine_workflow, ParseErrorsReachTheCallerAndChangeNothing) {
  Workflow workflow_;
  ASSERT_TRUE(workflow_.load(workflow(flow(work("kept", "on", plugin("tag_a.so"))))));
  struct Case {
    const char* what;
    std::string path;
  };
  const Case cases[] = {
      {"a valid work before an element that is never closed",
       workflow("<workflow>" + work("kept", "on", plugin("tag_b.so")) + "<work name=\"w\" switch=\"on\"></workflow>")},
      {"an empty file", workflow("")},
      {"a file that is not there", m_dir.path() + "/absent.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(workflow_.load(c.path), std::logic_error);
    std::string output;
    EXPECT_TRUE(workflow_.run("kept", "", output));
    EXPECT_EQ(output, "tag_a");
  }
  EXPECT_EQ(count_of("create:tag_b"), 0u);
}

// Six threads each load and run their own Workflow 40 times, while two threads churn the shared
// helper: unload and reload tag_a, show, and look up tag_b.
TEST_F(engine_helper, TheHelperAndSeparateWorkflowsMayBeUsedFromSeveralThreads) {
  PluginHelper& helper = PluginHelper::instance();
  const std::string path = workflow(flow(work("w", "on", plugin("tag_a.so") + plugin("tag_b.so"))));
  std::atomic<int> wrong{0};
  // The churn's many lines stay out of the test's output.
  StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        Workflow workflow_;
        std::string output;
        // Any failed load, failed run or wrong output counts as wrong; the reloads of tag_a by the
        // churn threads must never break a workflow in progress.
        if (!workflow_.load(path) || !workflow_.run("w", "", output) || output != "tag_a,tag_b") ++wrong;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        helper.unload("tag_a.so");
        helper.load("tag_a.so");
        helper.show();
        if (helper.get("tag_b.so", "create") == nullptr) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Restored before the assertions, so that their failures reach the real output.
  capture.restore();
  EXPECT_EQ(wrong.load(), 0);
  // Each of the 240 workflow loads creates two plugins, tag_a and tag_b: 6 × 40 × 2 = 480; the
  // churn threads create none.
  EXPECT_EQ(count_of("create"), 6u * 40u * 2u);
  EXPECT_EQ(events_of("destroy").size(), events_of("create").size());
}

// reentrant.so calls back into the helper from its own initialiser while get is still loading it.
// The call runs on a detached thread behind a future, so a deadlock fails after 30 seconds instead
// of hanging the test.
TEST_F(engine_helper, ALibraryMayCallBackIntoTheHelperWhileItIsBeingLoaded) {
  PluginHelper& helper = PluginHelper::instance();
  // The promise is shared with the thread, so it stays alive if the thread is still blocked when
  // the test gives up.
  auto result = std::make_shared<std::promise<void*>>();
  std::future<void*> seen = result->get_future();
  std::thread([result] { result->set_value(PluginHelper::instance().get("reentrant.so", "reentrant_seen")); }).detach();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "loading deadlocked";
  void* address = seen.get();
  ASSERT_NE(address, nullptr);
  // Its initialiser found both another library and its own symbol.
  EXPECT_EQ(reinterpret_cast<int (*)()>(address)(), 3);
  // The library stays loaded after the call from the other thread, so a later load finds it
  // already there.
  const std::string log = log_of([&] { helper.load("reentrant.so"); });
  EXPECT_NE(find_line(log, "DEBUG", "plugin is already exist."), npos) << log;
}

}  // namespace
