// The plugin manager's own work, with a scripted host in place of Python: which
// directories become plugins, what is asked of the host in which order, the names it
// refuses, every failure text, and the lock that its users share.
//
// A fixture plugin.py here is a script for the fake host, one instruction a line:
//   class NAME          a concrete plugin class
//   abstract NAME       an abstract one (never chosen)
//   raise TEXT          running the file raises (TEXT is the rendered exception)
//   init-raise TEXT     the chosen class raises TEXT when called
//   nospec              importlib gives no module spec for the file

#include "lumo/managers/plugin_manager.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "lumo/managers/plan_manager.hpp"
#include "lumo/storage/file_system_storage.hpp"
#include "lumo/storage/memory_storage.hpp"
#include "lumo/workspace/workspace.hpp"
#include "support/storage_test_support.hpp"

using namespace lumo;
using lumo::testing::ScratchDir;

namespace {

// Stands for any object the host hands back: the bases module, a plugin class (name is the class
// name from the script), or an instance (name copied from its class plus the constructor's
// arguments). Tests downcast PluginObject handles to it with static_cast, which holds because
// FakeHost makes every object these tests see.
struct FakeObject : PluginObject {
  explicit FakeObject(std::string name) : name(std::move(name)) {}
  std::string name;
  // When non-empty, construct fails with this text. It is set on whichever class is chosen at the
  // time the init-raise line is read, so in the last-qualifying scan a later class line replaces
  // the object and drops it.
  std::string init_raise;
  // For instances: the constructor's arguments.
  std::string plugin_name, instance_name, state_dir;
  toml::table config, defaults;
  // Filled by construct from a string "id" key in the config, and read back through
  // text_attribute("id"); an instance built without that key answers with no id.
  std::optional<std::string> id;
};

// The failure's message, or a text saying that the call succeeded.
template <class T>
std::string failure(const Result<T>& result) {
  // Only the top message is returned, not the chain of causes; tests that need the underlying
  // cause read error().chain() themselves.
  return result ? std::string("<no failure>") : result.error().message();
}

// Answers the manager's questions by reading the fixture script, and records each request as a
// line in calls so tests can check what was asked, in which order and how many times.
class FakeHost : public PluginHost {
 public:
  // With bases_failure set, its text becomes the Python failure, which the manager reports
  // prefixed with "Python error: ".
  PythonResult<PluginObjectHandle> import_plugin_bases() override {
    calls.push_back("import bases");
    if (bases_failure) return std::unexpected(PythonFailure{*bases_failure});
    return std::make_shared<FakeObject>("bases");
  }

  // Discovery asks for the last qualifying class and instantiation for the first. The record reads
  // "last good (bases given)" when a non-null bases object is passed, and "first src" with no
  // suffix when it is not.
  PythonResult<PluginClassSearch> find_plugin_class(const PluginObject* bases, std::string_view plugin_name,
                                                    std::optional<std::string_view> file,
                                                    ClassChoice choice) override {
    const bool first = choice == ClassChoice::FirstQualifying;
    calls.push_back(fmt::format("{} {}{}", first ? "first" : "last", plugin_name, bases ? " (bases given)" : ""));
    // A request without a file path fails the way a Python TypeError would.
    if (!file) return std::unexpected(PythonFailure{"TypeError: no path"});
    // Python would wait for good on a FIFO and read a device until memory ran out; the
    // fake reports being asked instead of hanging the test.
    std::error_code ec;
    // A missing file yields the same text Python's open would give, naming the path, so a test can
    // expect it word for word.
    if (!std::filesystem::exists(*file, ec)) {
      return std::unexpected(
          PythonFailure{fmt::format("FileNotFoundError: [Errno 2] No such file or directory: '{}'", *file)});
    }
    // 64u << 20 is 67108864 bytes. The manager is expected to refuse such files before it asks, so
    // this text would only show up if it did not.
    if (!std::filesystem::is_regular_file(*file, ec) || std::filesystem::file_size(*file, ec) > (64u << 20)) {
      return std::unexpected(PythonFailure{fmt::format("asked to run {}", *file)});
    }
    std::ifstream in{std::string(*file)};
    PluginClassSearch search;
    std::shared_ptr<FakeObject> chosen;
    std::string line;
    // In last mode each class line replaces the choice, so "class First / abstract Base / class
    // Second" yields Second; in first mode the first class line sticks and yields First. Abstract
    // lines match nothing, and with no class line plugin_class stays empty.
    while (std::getline(in, line)) {
      // Only the discovery scan sees nospec; the instantiation scan ignores the line and goes on
      // reading.
      if (line == "nospec" && !first) return PluginClassSearch{.no_spec = true, .plugin_class = {}};
      // A raise line ends the scan at once, so "class B / raise ..." fails even though B came
      // before it.
      if (line.starts_with("raise ")) return std::unexpected(PythonFailure{line.substr(6)});
      if (line.starts_with("init-raise ") && chosen) chosen->init_raise = line.substr(11);
      if (line.starts_with("class ") && (!first || !chosen)) {
        chosen = std::make_shared<FakeObject>(line.substr(6));
      }
    }
    search.plugin_class = chosen;
    return search;
  }

  // Records "construct CLASS INSTANCE". It fails with the class's init_raise text if there is one;
  // otherwise it returns a new object that keeps every argument so tests can check exactly what
  // the manager passed.
  PythonResult<PluginObjectHandle> construct(const PluginObject& plugin_class, std::string_view plugin_name,
                                             std::string_view instance_name, const toml::table& config,
                                             const toml::table& defaults, std::string_view state_dir) override {
    const auto& cls = static_cast<const FakeObject&>(plugin_class);
    calls.push_back(fmt::format("construct {} {}", cls.name, instance_name));
    if (!cls.init_raise.empty()) return std::unexpected(PythonFailure{cls.init_raise});
    auto instance = std::make_shared<FakeObject>(cls.name);
    instance->plugin_name = plugin_name;
    instance->instance_name = instance_name;
    instance->state_dir = state_dir;
    instance->config = config;
    instance->defaults = defaults;
    // A non-string or absent "id" leaves the optional empty; for example [connection] id =
    // "payroll" gives the instance the id "payroll".
    if (const auto id = config["id"].value<std::string>()) instance->id = *id;
    return instance;
  }

  // Only "id" has an answer here; any other attribute name reads as absent.
  std::optional<std::string> text_attribute(const PluginObject& instance, std::string_view name) override {
    if (name != "id") return std::nullopt;
    return static_cast<const FakeObject&>(instance).id;
  }

  // Offers the lock in 5 ms slices until it is acquired, counting each failed slice. Tests spin
  // until wait_slices reaches a count, which shows another thread is truly blocked in the lock.
  void wait_for_lock(const std::function<bool(std::chrono::milliseconds)>& try_acquire) override {
    while (!try_acquire(std::chrono::milliseconds(5))) ++wait_slices;
  }

  // The plugin manager never calls an audience.
  AudienceResult<Timesheet> compile_time_sheet(const PluginObject&, const Log&) override {
    // ADD_FAILURE records a failure without aborting, so the test still finishes and reports the
    // stray call.
    ADD_FAILURE() << "compile_time_sheet";
    return std::unexpected(AudienceFailure{.text = "unexpected"});
  }
  AudienceResult<void> submit_timesheet(const PluginObject&, const Timesheet&) override {
    ADD_FAILURE() << "submit_timesheet";
    return std::unexpected(AudienceFailure{.text = "unexpected"});
  }

  // Set by a test to make the next bases import fail, and reset to let a later load succeed.
  std::optional<std::string> bases_failure;
  std::vector<std::string> calls;
  // Atomic because the waiting thread increments it while the test thread reads it.
  std::atomic<int> wait_slices{0};
};

// Builds a ledger on disk under scratch/ledger. Members start in declaration order, so root is
// computed from scratch, storage from root, and manager from storage and host.
class PluginManagerTest : public ::testing::Test {
 protected:
  PluginManagerTest()
      : root(scratch.path() / "ledger"),
        storage(std::make_shared<FileSystemStorage>(root)),
        host(std::make_shared<FakeHost>()),
        manager(storage, host) {
    // state_dirs() iterates plugin_state even before any instance exists, so init must leave that
    // directory in place.
    EXPECT_TRUE(storage->init());
  }

  // Writes plugins/NAME/plugin/plugin.py, the layout that discovery looks for. Calling it again
  // with the same name overwrites the script, which tests use to change a plugin's code after
  // discovery.
  void add_plugin(const std::string& name, const std::string& script) {
    std::filesystem::create_directories(root / "plugins" / name / "plugin");
    lumo::testing::write_file(root / "plugins" / name / "plugin" / "plugin.py", script);
  }

  // Each entry shows as "directory=ClassName", sorted so the result does not depend on the
  // registry map's order.
  std::vector<std::string> registered() const {
    std::vector<std::string> names;
    const PluginRegistry::Map plugins = manager.registry()->snapshot().value();
    for (const auto& [name, entry] : plugins) {
      names.push_back(name + "=" + static_cast<const FakeObject&>(*entry.plugin_class).name);
    }
    std::ranges::sort(names);
    return names;
  }

  // Every entry below the scratch directory (the ledger and its surroundings), files and
  // directories alike.
  std::vector<std::string> everything() const {
    // Paths are relative to scratch, so the listing also covers what lies beside the ledger, not
    // only what is inside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
      names.push_back(entry.path().lexically_relative(scratch.path()).string());
    }
    std::ranges::sort(names);
    return names;
  }

  std::vector<std::string> state_dirs() const {
    std::vector<std::string> names;
    // One entry per instance whose state directory the manager made, named after the instance.
    for (const auto& entry : std::filesystem::directory_iterator(root / "plugin_state")) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  ScratchDir scratch;
  Path root;
  StorageHandle storage;
  std::shared_ptr<FakeHost> host;
  PluginManager manager;
};

// The host must be asked about good, linked, no-spec and only-abstract in name order. It is never
// asked about .hidden, about empty (which has no plugin.py) or about plain-file (not a directory).
// Only good and linked end up with a class to register.
TEST_F(PluginManagerTest, DiscoveryRegistersTheLastQualifyingClassAndSkipsWhatIsNoPlugin) {
  add_plugin("good", "class First\nabstract Base\nclass Second\n");
  add_plugin("only-abstract", "abstract Base\n");
  add_plugin("no-spec", "nospec\nclass Never\n");
  add_plugin(".hidden", "class Hidden\n");
  std::filesystem::create_directories(root / "plugins" / "empty" / "plugin");
  lumo::testing::write_file(root / "plugins" / "plain-file", "class Plain\n");
  // A link to a plugin directory counts as a directory.
  std::filesystem::create_directory_symlink(root / "plugins" / "good", root / "plugins" / "linked");

  ASSERT_TRUE(manager.load_plugins());
  EXPECT_EQ(registered(), (std::vector<std::string>{"good=Second", "linked=Second"}));
  EXPECT_EQ(host->calls, (std::vector<std::string>{"import bases", "last good (bases given)", "last linked (bases given)",
                                                   "last no-spec (bases given)", "last only-abstract (bases given)"}));
  EXPECT_EQ(manager.registry()->snapshot()->at("good").file, root / "plugins" / "good" / "plugin" / "plugin.py");

  // Loaded once: a plugin added later is never seen by this registry or its copies.
  add_plugin("late", "class Late\n");
  // A copy shares the registry, and a loaded registry is not scanned again: the host's five calls
  // stay five.
  const PluginManager copy = manager;
  ASSERT_TRUE(copy.load_plugins());
  EXPECT_EQ(failure(copy.instantiate_plugin("late", "x", {}, {})), "Plugin 'late' not found");
  EXPECT_EQ(host->calls.size(), 5u);
}

// With no plugins directory the load succeeds without asking the host even for the bases. A plugin
// added afterwards is still unknown, and the failed lookup makes no state directory.
TEST_F(PluginManagerTest, WithoutAPluginsDirectoryTheRegistryIsLoadedEmptyWithoutPython) {
  std::filesystem::remove_all(root / "plugins");
  ASSERT_TRUE(manager.load_plugins());
  EXPECT_TRUE(manager.registry()->snapshot()->empty());
  EXPECT_TRUE(host->calls.empty());

  add_plugin("later", "class Later\n");
  EXPECT_EQ(failure(manager.instantiate_plugin("later", "x", {}, {})), "Plugin 'later' not found");
  EXPECT_TRUE(state_dirs().empty());
}

// Bases are imported before any directory is looked at, so an empty plugins directory fails too,
// and nothing is kept.
TEST_F(PluginManagerTest, AFailedLoadKeepsNothingAndTheNextCallScansAgain) {
  // An empty plugins directory still needs the plugin bases.
  host->bases_failure = "ModuleNotFoundError: No module named 'lumo_core'";
  EXPECT_EQ(failure(manager.load_plugins()), "Python error: ModuleNotFoundError: No module named 'lumo_core'");
  EXPECT_FALSE(manager.registry()->loaded());
  host->bases_failure.reset();

  add_plugin("a", "class A\n");
  add_plugin("b", "class B\nraise RuntimeError: boom\n");
  add_plugin("c", "class C\n");
  // Plugins are asked about in name order, and the first failure stops the scan: a and b were
  // asked, c never was, and a's success is discarded with the rest.
  EXPECT_EQ(failure(manager.load_plugins()), "Python error: RuntimeError: boom");
  EXPECT_FALSE(manager.registry()->loaded());
  EXPECT_EQ(host->calls.back(), "last b (bases given)");  // c was never run

  add_plugin("b", "class B\n");
  ASSERT_TRUE(manager.load_plugins());
  EXPECT_EQ(registered(), (std::vector<std::string>{"a=A", "b=B", "c=C"}));
}

// A ledger on disk whose listing of the plugins directory names other places too.
class ForeignListing final : public lumo::testing::ForwardingStorage<FileSystemStorage> {
 public:
  // Ignores the directory and pattern it is asked about and always returns the fixed listing, so
  // tests can feed entries that a real directory listing would not produce.
  ForeignListing(Path base, std::vector<Path> listing) : ForwardingStorage(std::move(base)), listing_(std::move(listing)) {}
  Result<std::vector<Path>> list_files(const Path&, std::string_view) const override { return listing_; }

 private:
  std::vector<Path> listing_;
};

// Each bad entry is listed next to a good plugin. The whole load still fails rather than skipping
// the bad entry, and the registry stays unloaded.
TEST_F(PluginManagerTest, DirectoryNamesThatCannotBePluginNamesFailTheLoad) {
  add_plugin("good", "class Good\n");
  // The file system storage lists no name that is not UTF-8, nor one without a last
  // component; a storage object may.
  std::filesystem::create_directories(root / "plugins" / "bad\xff");
  // A name that is not UTF-8, "..", a path that ends in "..", the same with a trailing separator,
  // and the root: none has a usable last component.
  for (const Path& listed : {root / "plugins" / "bad\xff", root / "plugins" / "..", root / "plugins" / "good" / "..",
                             root / "plugins" / "good" / ".." / "", Path("/")}) {
    const PluginManager listing_bad(
        std::make_shared<ForeignListing>(root, std::vector<Path>{listed, root / "plugins" / "good"}), host);
    const Status bad = listing_bad.load_plugins();
    ASSERT_FALSE(bad) << listed;
    EXPECT_EQ(failure(bad), "Python error: ValueError: Invalid plugin directory name") << listed;
    EXPECT_FALSE(listing_bad.registry()->loaded());
  }

  // Made on the real disk, so the fixture's own storage lists it. The message quotes the name with
  // its backslash escaped, as "a\\b".
  std::filesystem::create_directories(root / "plugins" / "a\\b");
  const Status backslash = manager.load_plugins();
  ASSERT_FALSE(backslash);
  EXPECT_EQ(failure(backslash), "Python error: ValueError: Invalid plugin directory name \"a\\\\b\"");
  EXPECT_FALSE(manager.registry()->loaded());
}

TEST_F(PluginManagerTest, APluginIsNamedByTheListedEntrysLastComponentWhereverItLies) {
  add_plugin("inside", "class Inside\n");
  add_plugin("dotted", "class Dotted\n");
  std::filesystem::create_directories(scratch.path() / "elsewhere" / "outside" / "plugin");
  lumo::testing::write_file(scratch.path() / "elsewhere" / "outside" / "plugin" / "plugin.py", "class Outside\n");
  // Entries are named by their last component even when they lie outside the ledger: "inside/"
  // with a trailing separator gives inside and "dotted/." gives dotted. The plugins directory
  // itself gives plugins, which is not registered.
  const PluginManager foreign(
      std::make_shared<ForeignListing>(root, std::vector<Path>{scratch.path() / "elsewhere" / "outside",
                                                               root / "plugins" / "inside" / "",
                                                               root / "plugins" / "dotted" / ".", root / "plugins"}),
      host);
  ASSERT_TRUE(foreign.load_plugins());
  const auto plugins = foreign.registry()->snapshot().value();
  ASSERT_EQ(plugins.size(), 3u);  // the plugins directory itself holds no plugin/plugin.py
  EXPECT_EQ(plugins.at("outside").file, scratch.path() / "elsewhere" / "outside" / "plugin" / "plugin.py");
  EXPECT_TRUE(plugins.contains("inside"));
  EXPECT_TRUE(plugins.contains("dotted"));
}

// A ledger reached through a linked directory, whose storage lists real paths.
class RealPathListing final : public lumo::testing::ForwardingStorage<FileSystemStorage> {
 public:
  using ForwardingStorage::ForwardingStorage;
  // Lists through the linked base and then resolves each entry to its real path, so the entries no
  // longer start with the storage's base path; loading and instantiation must still work.
  Result<std::vector<Path>> list_files(const Path& dir, std::string_view pattern) const override {
    // LUMO_TRY returns the inner listing's error from this function unchanged.
    std::vector<Path> entries = LUMO_TRY(inner.list_files(dir, pattern));
    for (Path& entry : entries) entry = std::filesystem::canonical(entry);
    return entries;
  }
};

TEST_F(PluginManagerTest, AStorageOverALinkedBaseThatListsRealPathsFindsItsPlugins) {
  add_plugin("tracker", "class Tracker\n");
  const Path linked = scratch.path() / "linked";
  std::filesystem::create_directory_symlink(root, linked);
  const PluginManager through_link(std::make_shared<RealPathListing>(linked), host);
  ASSERT_TRUE(through_link.load_plugins());
  EXPECT_EQ(through_link.registry()->snapshot()->size(), 1u);
  auto instance = through_link.instantiate_plugin("tracker", "t", {}, {});
  ASSERT_TRUE(instance) << instance.error().full();
  EXPECT_EQ(static_cast<const FakeObject&>(**instance).name, "Tracker");
}

// A plugin file that Python could not read to its end, made in place of a plugin.py.
struct UnreadablePluginFile {
  // Names the case in test names and in output.
  std::string kind;
  // Builds the unreadable file at the given path, which make_unreadable has freed first.
  std::function<void(const Path&)> make;
  // The reason text that the manager's failure message must end with.
  std::string reason;
};

// Lets googletest print a parameter by its kind instead of dumping its bytes.
void PrintTo(const UnreadablePluginFile& file, std::ostream* out) { *out << file.kind; }

class UnreadablePlugin : public PluginManagerTest, public ::testing::WithParamInterface<UnreadablePluginFile> {
 protected:
  void make_unreadable(const Path& file) {
    // mkfifo, create_symlink and create_directory all fail if the path already exists, so the
    // fixture's plugin.py is removed first.
    std::filesystem::remove(file);
    GetParam().make(file);
  }
};

// The manager must check the file itself: the host is never asked about odd, in discovery or in
// instantiation, and each failure names the file and gives the reason.
TEST_P(UnreadablePlugin, FailsTheLoadAndEveryInstantiationWithoutRunningIt) {
  add_plugin("good", "class Good\n");
  add_plugin("odd", "class Odd\n");
  const Path file = root / "plugins" / "odd" / "plugin" / "plugin.py";
  make_unreadable(file);

  // Good sorts before odd, so the failure comes from the manager's own check partway through the
  // scan, and nothing is kept.
  const Status load = manager.load_plugins();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), fmt::format("Failed to load plugin file \"{}\": {}", file.string(), GetParam().reason));
  EXPECT_FALSE(manager.registry()->loaded());
  EXPECT_EQ(std::ranges::count(host->calls, "last odd (bases given)"), 0);

  // A file that turns unreadable after discovery is refused when it would run again.
  std::filesystem::remove(file);
  add_plugin("odd", "class Odd\n");
  // Restored as a regular file, so discovery succeeds; it is spoiled again only after the registry
  // is loaded.
  ASSERT_TRUE(manager.load_plugins());
  make_unreadable(file);
  const auto instance = manager.instantiate_plugin("odd", "o", {}, {});
  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error().message(),
            fmt::format("Failed to instantiate plugin: plugin file \"{}\": {}", file.string(), GetParam().reason));
  EXPECT_EQ(std::ranges::count(host->calls, "first odd"), 0);
  // One unreadable plugin does not stop the other plugins from being built.
  EXPECT_TRUE(manager.instantiate_plugin("good", "g", {}, {}));
}

// Fifo would block a reader; the link to /dev/zero is not a regular file once followed; Directory
// cannot be run at all; Huge is one byte over the limit.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UnreadablePlugin,
    ::testing::Values(
        UnreadablePluginFile{"Fifo", [](const Path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                             "not a regular file"},
        UnreadablePluginFile{"LinkToDevZero", [](const Path& p) { std::filesystem::create_symlink("/dev/zero", p); },
                             "not a regular file"},
        UnreadablePluginFile{"Directory", [](const Path& p) { std::filesystem::create_directory(p); },
                             "not a regular file"},
        UnreadablePluginFile{"Huge",
                             [](const Path& p) {
                               lumo::testing::write_file(p, "class Odd\n");
                               // 64 << 20 plus 1 is 67108865 bytes. Growing the file with
                               // resize_file leaves a hole on common file systems, so the test
                               // does not write 64 MiB.
                               std::filesystem::resize_file(p, (std::uintmax_t{64} << 20) + 1);  // sparse
                             },
                             "file is larger than 64 MiB"}),
    [](const ::testing::TestParamInfo<UnreadablePluginFile>& info) { return info.param.kind; });

// Instantiation loads the registry first when nothing has loaded it. The registry holds Second
// (the last class), yet the instance is First, because the file runs again with the
// first-qualifying choice.
TEST_F(PluginManagerTest, InstantiationRunsTheFileAgainAndCallsTheFirstQualifyingClass) {
  add_plugin("src", "class First\nclass Second\n");
  toml::table config{{"url", "https://example.com"}, {"nested", toml::table{{"b", 1}, {"a", 2}}}};
  toml::table defaults{{"roles", toml::array{"dev", "ops"}}};

  // The state directory is plugin_state/INSTANCE, named after the instance rather than the plugin.
  // Config and defaults reach the constructor unchanged, nested tables and arrays included.
  auto instance = manager.instantiate_plugin("src", "work", config, defaults);
  ASSERT_TRUE(instance) << instance.error().message();
  const auto& made = static_cast<const FakeObject&>(**instance);
  EXPECT_EQ(made.name, "First");
  EXPECT_EQ(made.plugin_name, "src");
  EXPECT_EQ(made.instance_name, "work");
  EXPECT_EQ(made.state_dir, (root / "plugin_state" / "work").string());
  EXPECT_EQ(made.config, config);
  EXPECT_EQ(made.defaults, defaults);
  EXPECT_EQ(state_dirs(), std::vector<std::string>{"work"});
  EXPECT_EQ(host->calls, (std::vector<std::string>{"import bases", "last src (bases given)", "first src",
                                                   "construct First work"}));

  // Each instance runs the file again: a change of a registered plugin's code shows.
  add_plugin("src", "class Third\n");
  // The registered class would still be Second; seeing Third shows that the class comes from
  // running the file again.
  EXPECT_EQ(static_cast<const FakeObject&>(**manager.instantiate_plugin("src", "work", {}, {})).name, "Third");
}

// Each failure carries the "Failed to instantiate plugin: " prefix over the host's text, except an
// unknown plugin, which is refused before anything is made.
TEST_F(PluginManagerTest, InstantiationFailuresAndWhatTheyLeaveBehind) {
  add_plugin("fine", "class Fine\n");
  add_plugin("raising", "class Raising\ninit-raise TypeError: __init__() takes 2 positional arguments but 6 were given\n");
  ASSERT_TRUE(manager.load_plugins());

  EXPECT_EQ(failure(manager.instantiate_plugin("missing", "m", {}, {})), "Plugin 'missing' not found");
  // The plugin lookup comes before the state directory is made, so "m" leaves nothing behind.
  EXPECT_TRUE(state_dirs().empty());

  EXPECT_EQ(failure(manager.instantiate_plugin("raising", "r", {}, {})),
            "Failed to instantiate plugin: TypeError: __init__() takes 2 positional arguments but 6 were given");

  add_plugin("fine", "abstract Fine\n");  // no longer defines a plugin class
  // The host found no class here, and the manager words this ValueError itself, naming the plugin.
  EXPECT_EQ(failure(manager.instantiate_plugin("fine", "f", {}, {})),
            "Failed to instantiate plugin: ValueError: No concrete plugin class found in fine");
  add_plugin("fine", "raise SyntaxError: invalid syntax (plugin.py, line 1)\n");
  EXPECT_EQ(failure(manager.instantiate_plugin("fine", "f", {}, {})),
            "Failed to instantiate plugin: SyntaxError: invalid syntax (plugin.py, line 1)");
  // A file gone since discovery is Python's to report, naming the file.
  const Path gone = root / "plugins" / "fine" / "plugin" / "plugin.py";
  // Unlike the unreadable kinds, a missing file is not refused by the manager but passed on to the
  // host, whose text names the path.
  std::filesystem::remove(gone);
  EXPECT_EQ(failure(manager.instantiate_plugin("fine", "g", {}, {})),
            fmt::format("Failed to instantiate plugin: FileNotFoundError: [Errno 2] No such file or directory: '{}'",
                        gone.string()));
  // The state directory is made before the file runs, and stays.
  EXPECT_EQ(state_dirs(), (std::vector<std::string>{"f", "g", "r"}));
}

// Each name is tried both as an instance name for a good plugin and as a plugin name with a good
// instance name.
class UnsafeName : public PluginManagerTest, public ::testing::WithParamInterface<std::string> {};

// Names are checked before any load, host request or directory creation, so the host records no
// call and the file tree is unchanged.
TEST_P(UnsafeName, IsRefusedAsPluginOrInstanceNameBeforeAnythingHappens) {
  add_plugin("fine", "class Fine\n");
  const std::vector<std::string> before = everything();
  const std::string name = GetParam();
  const auto as_instance = manager.instantiate_plugin("fine", name, {}, {});
  ASSERT_FALSE(as_instance);
  EXPECT_TRUE(as_instance.error().message().starts_with("Invalid plugin instance name \""))
      << as_instance.error().message();
  const auto as_plugin = manager.instantiate_plugin(name, "x", {}, {});
  ASSERT_FALSE(as_plugin);
  EXPECT_TRUE(as_plugin.error().message().starts_with("Invalid plugin name \"")) << as_plugin.error().message();

  EXPECT_TRUE(host->calls.empty());  // nothing loaded, nothing run
  EXPECT_EQ(everything(), before);   // no directory made, inside the ledger or beside it
}

// The last value is built with an explicit length, because a literal would stop at the NUL and the
// name would read as "a".
INSTANTIATE_TEST_SUITE_P(Names, UnsafeName,
                         ::testing::Values("", ".", "..", "../escape", "a/b", "/abs", "a\\b", std::string("a\0b", 3)));

TEST(PluginManagerName, CheckShowsTheValueQuoted) {
  // Dots and dashes inside a name pass. The first argument only labels the value in the message.
  EXPECT_TRUE(PluginManager::check_name("remote id", "ok.name-1"));
  // The rejected value is shown quoted and escaped, so the newline appears as \n.
  EXPECT_EQ(failure(PluginManager::check_name("remote id", "../x\n")),
            "Invalid remote id \"../x\\n\": a name that becomes a path component must not be empty, \".\" or "
            "\"..\" and must not contain \"/\", \"\\\" or NUL");
}

// A MemoryStorage that was never initialized has no plugins directory, so no interpreter is
// needed; after init the same storage has one, and the load fails without a host.
TEST(PluginManagerNoHost, NeedsAnInterpreterOnlyWhenThereArePluginsToRun) {
  auto storage = std::make_shared<MemoryStorage>();
  const PluginManager without_dir(storage, nullptr);
  EXPECT_TRUE(without_dir.load_plugins());

  ASSERT_TRUE(storage->init());
  const PluginManager with_dir(storage, nullptr);
  EXPECT_EQ(failure(with_dir.load_plugins()),
            "Plugins cannot run: no Python interpreter is attached to this ledger");
}

// A second lock from the holding thread fails at once with PLUGIN_MANAGER_REENTERED instead of
// deadlocking. Another thread waits through the host's wait_for_lock until the guard is released.
TEST(PluginManagerMutexTest, ReentryIsRefusedAtOnceAndOthersWaitThroughTheHost) {
  auto host = std::make_shared<FakeHost>();
  PluginManagerMutex shared(PluginManager(std::make_shared<MemoryStorage>(), host));

  auto guard = shared.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(failure(shared.lock()), PLUGIN_MANAGER_REENTERED);

  std::atomic<bool> acquired = false;
  std::thread other([&] {
    auto second = shared.lock();
    acquired = second.has_value();
  });
  while (host->wait_slices < 3) std::this_thread::yield();
  // Three failed slices show that the other thread is blocked inside the lock, not merely not yet
  // started.
  EXPECT_FALSE(acquired);
  { auto release = std::move(*guard); }
  // The guard was moved into a block-local that is destroyed at its closing brace, which releases
  // the lock and lets the other thread through.
  other.join();
  EXPECT_TRUE(acquired);

  // After release the same thread may lock again, and copies share the registry.
  auto copy = shared.copy_manager();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->registry(), (*shared.lock())->registry());
}

// Once a guard is poisoned, later lock attempts on this thread and on others fail with
// PLUGIN_MANAGER_POISONED instead of waiting or being refused as reentry.
TEST(PluginManagerMutexTest, APoisonedLockRefusesEveryLaterUser) {
  PluginManagerMutex shared(PluginManager(std::make_shared<MemoryStorage>(), nullptr));
  try {
    auto guard = shared.lock();
    ASSERT_TRUE(guard);
    guard->poison();
    throw std::runtime_error("internal fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.poisoned());
  EXPECT_EQ(failure(shared.lock()), PLUGIN_MANAGER_POISONED);
  std::string message;
  std::thread([&] { message = failure(shared.lock()); }).join();
  EXPECT_EQ(message, PLUGIN_MANAGER_POISONED);
}

// A load through a copy of the workspace's manager marks the registry loaded for the workspace's
// own manager too.
TEST(PluginManagerWorkspace, TheWorkspaceManagerAndItsCopiesShareOneRegistry) {
  auto storage = std::make_shared<MemoryStorage>();
  ASSERT_TRUE(storage->init());
  auto ws = Workspace::with_storage(storage, {}, std::make_shared<FakeHost>());
  ASSERT_TRUE(ws) << ws.error().message();
  auto copy = (*ws)->plugins()->copy_manager();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(copy->load_plugins());
  EXPECT_TRUE((*(*ws)->plugins()->lock())->registry()->loaded());
}

// ---- remote configurations -----------------------------------------------------------

class RemotesTest : public PluginManagerTest {
 protected:
  // Writes straight into the ledger's remotes directory, the one that get_remote_configs lists.
  void add_remote(const std::string& file, const std::string& text) {
    lumo::testing::write_file(root / "remotes" / file, text);
  }

  // Keeps the order of the instances, as "plugin/instance".
  static std::vector<std::string> instance_names(const std::vector<PluginObjectHandle>& instances) {
    std::vector<std::string> names;
    for (const auto& instance : instances) {
      const auto& made = static_cast<const FakeObject&>(*instance);
      names.push_back(made.plugin_name + "/" + made.instance_name);
    }
    return names;
  }
};

// Only .toml files count, in listing order b, c, d. Each remote's id becomes the instance name and
// its state directory. The connection table becomes the config.
TEST_F(RemotesTest, EachRemoteBuildsAnInstanceOfItsPluginInListingOrder) {
  add_plugin("tracker", "class Tracker\n");
  add_plugin("payroll", "class Payroll\n");
  // The file's name plays no part: id and plugin come from its contents.
  add_remote("b.toml", "id = \"first\"\nplugin = \"tracker\"\n[vocabulary]\nroles = [\"dev\", \"ops\"]\n");
  add_remote("c.toml",
             "id = \"second\"\nplugin = \"tracker\"\n[connection]\nurl = \"https://x\"\nsince = 2025-03-07\n"
             "[vocabulary]\nroles = [\"r\"]\nobjectives = [\"i\"]\nactions = [\"m\"]\nsubjects = [\"s\"]\n");
  add_remote("d.toml", "id = \"third\"\nplugin = \"payroll\"\n");
  lumo::testing::write_file(root / "remotes" / "notes.txt", "not a remote");

  const auto remotes = manager.get_remote_configs();
  ASSERT_TRUE(remotes) << remotes.error().message();
  ASSERT_EQ(remotes->size(), 3u);
  EXPECT_EQ((*remotes)[0].id, "first");
  EXPECT_EQ((*remotes)[2].plugin, "payroll");

  const auto instances = manager.plan_remotes();
  ASSERT_TRUE(instances) << instances.error().message();
  EXPECT_EQ(instance_names(*instances), (std::vector<std::string>{"tracker/first", "tracker/second", "payroll/third"}));
  const auto& first = static_cast<const FakeObject&>(*(*instances)[0]);
  const auto& second = static_cast<const FakeObject&>(*(*instances)[1]);
  const auto& third = static_cast<const FakeObject&>(*(*instances)[2]);
  EXPECT_EQ(first.defaults, (toml::table{{"roles", toml::array{"dev", "ops"}}}));
  EXPECT_TRUE(first.config.empty());
  // Vocabulary keys are renamed for the defaults: roles stays roles, objectives becomes impacts,
  // actions becomes modes and subjects stays subjects. A remote with no vocabulary gives empty
  // defaults.
  EXPECT_EQ(second.defaults, (toml::table{{"roles", toml::array{"r"}},
                                          {"impacts", toml::array{"i"}},
                                          {"modes", toml::array{"m"}},
                                          {"subjects", toml::array{"s"}}}));
  // The TOML date passes through as a typed date, not as text.
  EXPECT_EQ(second.config, (toml::table{{"url", "https://x"}, {"since", toml::date{2025, 3, 7}}}));
  EXPECT_TRUE(third.defaults.empty());
  EXPECT_EQ(state_dirs(), (std::vector<std::string>{"first", "second", "third"}));

  const auto audiences = manager.audiences();
  ASSERT_TRUE(audiences);
  // audiences() yields the same instances, in the same order, that plan_remotes built.
  EXPECT_EQ(instance_names(*audiences), instance_names(*instances));
}

TEST_F(RemotesTest, RemoteFileErrorsNameTheFileQuoted) {
  add_remote("a.toml", "id = \"a\"\nplugin = \"p\"\n");
  // The file name contains quotes and a newline, to show that the failure message escapes them
  // inside quotes.
  add_remote("bad \"one\"\n.toml", "id = \"b\"\n");
  EXPECT_EQ(failure(manager.get_remote_configs()),
            fmt::format("Failed to parse remote config: \"{}/remotes/bad \\\"one\\\"\\n.toml\"", root.string()));
  const auto parsed = manager.get_remote_configs();
  // The top message names the file; the parser's reason is the first entry of the chain.
  EXPECT_EQ(parsed.error().chain().front(), "missing field `plugin`")
      << parsed.error().full();

  std::filesystem::remove(root / "remotes" / "bad \"one\"\n.toml");
  // A directory named dir.toml passes the listing but fails the read, giving a different message
  // from a parse failure.
  std::filesystem::create_directory(root / "remotes" / "dir.toml");  // listed, but cannot be read
  EXPECT_EQ(failure(manager.get_remote_configs()),
            fmt::format("Failed to read remote file: \"{}/remotes/dir.toml\"", root.string()));

  auto memory = std::make_shared<MemoryStorage>();
  ASSERT_TRUE(memory->init());
  // Makes listing the remotes directory itself fail, so both calls report the listing failure
  // before any remote is read.
  memory->fail_reads_under(memory->remotes_dir());
  const PluginManager failing(memory, host);
  EXPECT_EQ(failure(failing.get_remote_configs()), "Failed to list remote config files");
  EXPECT_EQ(failure(failing.plan_remotes()), "Failed to list remote config files");
}

// Reading remote files never calls the host; building instances or looking one up by id loads the
// plugins first and reports the bases failure.
TEST_F(RemotesTest, ReadingRemotesNeedsNoPluginsButBuildingThemDoes) {
  add_remote("a.toml", "id = \"a\"\nplugin = \"p\"\n");
  host->bases_failure = "ImportError: no bases";
  EXPECT_TRUE(manager.get_remote_configs());
  EXPECT_EQ(failure(manager.plan_remotes()), "Python error: ImportError: no bases");
  EXPECT_EQ(failure(manager.get_audience_by_id("a")), "Python error: ImportError: no bases");
}

// Remotes are built one by one in listing order: one and two are constructed (their state
// directories exist) before 3.toml fails to parse, and 4.toml is never reached.
TEST_F(RemotesTest, TheFirstFailingRemoteEndsTheCallAfterTheEarlierOnesWereBuilt) {
  add_plugin("p", "class P\n");
  add_remote("1.toml", "id = \"one\"\nplugin = \"p\"\n");
  add_remote("2.toml", "id = \"two\"\nplugin = \"p\"\n");
  add_remote("3.toml", "id = \"three\"\n");
  add_remote("4.toml", "id = \"four\"\nplugin = \"p\"\n");
  const auto made = manager.plan_remotes();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("Failed to parse remote config: ")) << made.error().message();
  EXPECT_EQ(state_dirs(), (std::vector<std::string>{"one", "two"}));

  add_remote("3.toml", "id = \"three\"\nplugin = \"nowhere\"\n");
  const auto missing = manager.plan_remotes();
  ASSERT_FALSE(missing);
  // An unknown plugin is wrapped with the remote's id, and the plugin error is kept as the first
  // cause.
  EXPECT_EQ(missing.error().message(), "Failed to instantiate plan remote plugin 'three'");
  EXPECT_EQ(missing.error().chain().front(), "Plugin 'nowhere' not found");
}

// The id is checked before its state directory is made. The plugins were loaded (bases imported, p
// scanned), but no instance was built.
TEST_F(RemotesTest, AHostileRemoteIdIsRefusedBeforeAnyDirectoryIsMade) {
  add_plugin("p", "class P\n");
  add_remote("evil.toml", "id = \"../../outside\"\nplugin = \"p\"\n");
  const auto made = manager.plan_remotes();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "Failed to instantiate plan remote plugin '../../outside'");
  EXPECT_TRUE(made.error().chain().front().starts_with("Invalid remote id \"../../outside\"")) << made.error().full();
  EXPECT_TRUE(state_dirs().empty());
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "outside"));
  EXPECT_EQ(host->calls, (std::vector<std::string>{"import bases", "last p (bases given)"}));  // p never built
}

// Matching is exact and case sensitive, and the first remote in listing order wins. "no-id" has no
// id, "two" matches before "three", and "Payroll" does not match.
TEST_F(RemotesTest, AudienceByIdTakesTheFirstInstanceWhoseIdIsThatText) {
  add_plugin("p", "class P\n");
  add_remote("1.toml", "id = \"no-id\"\nplugin = \"p\"\n");  // the instance has no id
  add_remote("2.toml", "id = \"two\"\nplugin = \"p\"\n[connection]\nid = \"payroll\"\n");
  add_remote("3.toml", "id = \"three\"\nplugin = \"p\"\n[connection]\nid = \"payroll\"\n");
  add_remote("4.toml", "id = \"four\"\nplugin = \"p\"\n[connection]\nid = \"Payroll\"\n");

  const auto found = manager.get_audience_by_id("payroll");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(static_cast<const FakeObject&>(***found).instance_name, "two");
  // No match is a success holding an empty optional, not an error.
  const auto none = manager.get_audience_by_id("PAYROLL");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The ledger's remotes directory exists but is empty, so each call succeeds with nothing.
TEST_F(RemotesTest, AnEmptyRemotesDirectoryGivesNothing) {
  EXPECT_TRUE(manager.get_remote_configs()->empty());
  EXPECT_TRUE(manager.plan_remotes()->empty());
  EXPECT_FALSE(*manager.get_audience_by_id("x"));
}

// PlanManager::remotes takes the shared lock itself, so it is refused at once from the thread that
// holds it and waits on any other thread.
TEST_F(RemotesTest, ThePlanManagersRemotesHoldTheWorkspaceLockForTheWholeCall) {
  add_plugin("p", "class P\n");
  add_remote("1.toml", "id = \"one\"\nplugin = \"p\"\n");
  PluginManagerMutex shared(manager);

  const auto made = PlanManager::remotes(shared);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(instance_names(*made), std::vector<std::string>{"p/one"});

  auto held = shared.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(failure(PlanManager::remotes(shared)), PLUGIN_MANAGER_REENTERED);
  std::atomic<bool> done = false;
  std::thread other([&] { done = PlanManager::remotes(shared).has_value(); });
  while (host->wait_slices < 2) std::this_thread::yield();
  // Two failed slices show the other thread is blocked in the lock; done can only turn true after
  // the release below.
  EXPECT_FALSE(done);
  { auto release = std::move(*held); }
  other.join();
  EXPECT_TRUE(done);
}

}  // namespace
