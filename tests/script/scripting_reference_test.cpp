// Keeps docs/scripting.md true: the names that each kind of run registers,
// read from a running Lua state, must be the names that the reference lists,
// and every class's members must be those of its members table.

#include <gtest/gtest.h>

#include <lua.hpp>
#include <luabind/detail/class_rep.hpp>
#include <luabind/luabind.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "LuaHandler.h"
#include "bind_geometry.h"
#include "bind_models.h"
#include "bind_simulator.h"
#include "bind_system.h"
#include "log.h"
#include "process_state.h"
#include "run_support.h"

namespace {

const std::filesystem::path kSourceRoot = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- The reference, as the test reads it ----------------------------------

enum RunKind { kPlain, kRobotProgram, kSettings, kRunKinds };

struct NameRow {
  std::string kind;  // "class" or "function"
  bool in[kRunKinds] = {false, false, false};
};

struct Reference {
  std::map<std::string, NameRow> names;
  // class -> member -> "constructor", "method" or "property"
  std::map<std::string, std::map<std::string, std::string>> members;
  std::vector<std::string> problems;  // rows the test could not read
};

std::string trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line.substr(1));  // past the leading "|"
  while (std::getline(in, cell, '|')) out.push_back(trim(cell));
  return out;
}

// The identifier at the start of the first backticked text of a cell:
// "`setPosition(pose, parent, attach)`" gives "setPosition".
std::string name_in(const std::string& cell) {
  static const std::regex pattern("^`([A-Za-z_][A-Za-z0-9_]*)");
  std::smatch match;
  return std::regex_search(cell, match, pattern) ? match[1].str() : std::string();
}

// The body rows of the table that starts right after line `marker`.
std::vector<std::vector<std::string>> table_after(const std::vector<std::string>& lines, size_t marker) {
  std::vector<std::vector<std::string>> rows;
  size_t i = marker + 1;
  // Header and separator.
  for (int skip = 0; skip < 2 && i < lines.size() && !lines[i].empty() && lines[i][0] == '|'; ++skip) ++i;
  for (; i < lines.size() && !lines[i].empty() && lines[i][0] == '|'; ++i) rows.push_back(cells(lines[i]));
  return rows;
}

Reference parse_reference(const std::string& text) {
  Reference ref;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  static const std::regex names_marker(R"(^<!-- reference: names -->\s*$)");
  static const std::regex members_marker(R"(^<!-- reference: members ([A-Za-z_][A-Za-z0-9_]*) -->\s*$)");
  bool names_seen = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], names_marker)) {
      names_seen = true;
      for (const auto& row : table_after(lines, i)) {
        const std::string name = row.empty() ? "" : name_in(row[0]);
        if (name.empty() || row.size() < 2 + kRunKinds) {
          ref.problems.push_back("names row without a `name` and " + std::to_string(1 + kRunKinds) + " columns");
          continue;
        }
        NameRow entry;
        entry.kind = row[1];
        for (int k = 0; k < kRunKinds; ++k) {
          const std::string& flag = row[2 + k];
          if (flag != "yes" && flag != "no") ref.problems.push_back(name + ": '" + flag + "' is neither yes nor no");
          entry.in[k] = flag == "yes";
        }
        if (!ref.names.emplace(name, entry).second) ref.problems.push_back(name + " is listed twice");
      }
    } else if (std::regex_match(lines[i], match, members_marker)) {
      const std::string cls = match[1].str();
      auto& members = ref.members[cls];
      for (const auto& row : table_after(lines, i)) {
        const std::string name = row.empty() ? "" : name_in(row[0]);
        const std::string kind = row.size() > 1 ? row[1] : "";
        if (name.empty() || (kind != "constructor" && kind != "method" && kind != "property")) {
          ref.problems.push_back(cls + ": a member row needs a `name` and a kind (constructor, method, property)");
          continue;
        }
        if (kind == "constructor" && name != cls) {
          ref.problems.push_back(cls + ": its constructor row names " + name);
          continue;
        }
        if (!members.emplace(name, kind).second) ref.problems.push_back(cls + "." + name + " is listed twice");
      }
    }
  }
  if (!names_seen) ref.problems.push_back("no '<!-- reference: names -->' table");
  return ref;
}

const Reference& reference() {
  static const Reference ref = [] {
    const std::filesystem::path path = kSourceRoot / "docs" / "scripting.md";
    const std::string text = read_file(path);
    if (text.empty()) {
      Reference missing;
      missing.problems.push_back("cannot read " + path.string());
      return missing;
    }
    return parse_reference(text);
  }();
  return ref;
}

// ---- The running state ----------------------------------------------------

std::set<std::string> global_names(lua_State* L) {
  std::set<std::string> names;
  lua_pushglobaltable(L);
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    if (lua_type(L, -2) == LUA_TSTRING) names.insert(lua_tostring(L, -2));
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return names;
}

// What a state with only Lua's standard libraries has: not the reference's business.
const std::set<std::string>& standard_names() {
  static const std::set<std::string> names = [] {
    lua_State* fresh = luaL_newstate();
    luaL_openlibs(fresh);
    std::set<std::string> n = global_names(fresh);
    lua_close(fresh);
    return n;
  }();
  return names;
}

// A luabind class is a userdata whose metatable looks names up through
// class_rep's own __index.
luabind::detail::class_rep* class_at(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  lua_getfield(L, -1, "__index");
  const bool is_class = lua_tocfunction(L, -1) == &luabind::detail::class_rep::static_class_gettable;
  lua_pop(L, 2);
  return is_class ? static_cast<luabind::detail::class_rep*>(lua_touserdata(L, index)) : nullptr;
}

// Name -> "class", "function" or the Lua type, for every global that the
// program added to the standard ones.
std::map<std::string, std::string> added_globals(lua_State* L) {
  std::map<std::string, std::string> added;
  for (const std::string& name : global_names(L)) {
    if (standard_names().count(name)) continue;
    lua_getglobal(L, name.c_str());
    added[name] = class_at(L, -1) ? "class" : lua_isfunction(L, -1) ? "function" : luaL_typename(L, -1);
    lua_pop(L, 1);
  }
  return added;
}

// A class's members as scripts reach them, inherited ones included (luabind
// copies a base's members into the derived class's table).
std::map<std::string, std::string> class_members(lua_State* L, const std::string& cls) {
  std::map<std::string, std::string> members;
  lua_getglobal(L, cls.c_str());
  luabind::detail::class_rep* rep = class_at(L, -1);
  if (rep != nullptr) {
    rep->get_table(L);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
      if (lua_type(L, -2) == LUA_TSTRING) {
        const std::string key = lua_tostring(L, -2);
        if (key == "__init") {
          members[cls] = "constructor";
        } else {
          // luabind wraps a property's getter and setter in a closure of property_tag.
          const bool property = lua_tocfunction(L, -1) == &luabind::detail::property_tag;
          members[key] = property ? "property" : "method";
        }
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return members;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Both directions of a name-to-kind comparison, as readable lists.
void expect_same(const std::map<std::string, std::string>& registered,
                 const std::map<std::string, std::string>& documented, const std::string& where) {
  std::vector<std::string> undocumented, absent, wrong_kind;
  for (const auto& [name, kind] : registered) {
    auto it = documented.find(name);
    if (it == documented.end()) {
      undocumented.push_back(name + " (" + kind + ")");
    } else if (it->second != kind) {
      wrong_kind.push_back(name + " is a " + kind + ", listed as " + it->second);
    }
  }
  for (const auto& [name, kind] : documented) {
    if (!registered.count(name)) absent.push_back(name);
  }
  EXPECT_TRUE(undocumented.empty()) << where << ": registered but missing from docs/scripting.md: "
                                    << joined(undocumented);
  EXPECT_TRUE(absent.empty()) << where << ": docs/scripting.md names what is not registered: " << joined(absent);
  EXPECT_TRUE(wrong_kind.empty()) << where << ": " << joined(wrong_kind);
}

std::map<std::string, std::string> documented_names(RunKind kind) {
  std::map<std::string, std::string> names;
  for (const auto& [name, row] : reference().names) {
    if (row.in[kind]) names[name] = row.kind;
  }
  return names;
}

// Each case runs in its own process, so the process-wide Lua state holds
// exactly the registrations of the run kind that the case builds.
class ScriptingReference : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reference().problems.empty()) << "docs/scripting.md: " << joined(reference().problems);
    tarn::set_log_file(dir.file("error_log.txt").c_str());
    ASSERT_EQ(getcwd(previous_dir, sizeof previous_dir), previous_dir);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous_dir), 0); }

  // Names stay registered for the process, and luabind aborts on a class
  // registered twice.
  static void claim_state() { tarn_test::claim_once("The Lua state (a case reads the names its run registers)"); }

  // The settings loader's registrations: a thread of the process-wide state,
  // then the groups in the loader's order, then the script.
  void runSettingsScript() {
    claim_state();
    lua_State* thread = tarn::init_luabind(tarn::LuaHandler::newThread(tarn::LuaHandler::luaState()));
    tarn::bind_system(thread);
    tarn::bind_geometry(thread);
    tarn::bind_simulator(thread);
    tarn::bind_models(thread);
    dir.write("simulation_settings.lua", "local dm = DeviceManager()\n");
    ASSERT_EQ(tarn::LuaHandler::runFile(thread, dir.file("simulation_settings.lua").c_str()), 0);
  }

  // The robot program as main runs it: user_main in a directory that holds
  // an empty driveDemo.lua.
  void runRobotProgram() {
    claim_state();
    dir.write("driveDemo.lua", "-- nothing: only the names matter\n");
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_EQ(tarn::user_main(0, nullptr), 0);
  }

  tarn_test::TempDir dir;
  char previous_dir[4096] = {};
};

TEST_F(ScriptingReference, PlainRunNames) {
  runRobotProgram();
  expect_same(added_globals(tarn::LuaHandler::luaState()), documented_names(kPlain), "plain run");
}

TEST_F(ScriptingReference, SettingsScriptNames) {
  runSettingsScript();
  expect_same(added_globals(tarn::LuaHandler::luaState()), documented_names(kSettings), "settings script");
}

TEST_F(ScriptingReference, RobotProgramNamesInASimulatorRun) {
  runSettingsScript();
  runRobotProgram();
  expect_same(added_globals(tarn::LuaHandler::luaState()), documented_names(kRobotProgram),
              "robot program of a simulator run");
}

// Every class of the fullest run (a simulator run's robot program) against
// its members table; a class without one is a failure too.
TEST_F(ScriptingReference, ClassMembers) {
  runSettingsScript();
  runRobotProgram();
  lua_State* L = tarn::LuaHandler::luaState();
  std::set<std::string> classes;
  for (const auto& [name, kind] : added_globals(L)) {
    if (kind == "class") classes.insert(name);
  }
  ASSERT_FALSE(classes.empty());
  for (const std::string& cls : classes) {
    auto documented = reference().members.find(cls);
    if (documented == reference().members.end()) {
      ADD_FAILURE() << cls << " has no '<!-- reference: members " << cls << " -->' table";
      continue;
    }
    expect_same(class_members(L, cls), documented->second, "class " + cls);
  }
  for (const auto& [cls, members] : reference().members) {
    EXPECT_TRUE(classes.count(cls)) << "docs/scripting.md has a members table for " << cls
                                    << ", which is not a registered class";
  }
}

// The cases above build the settings script's state by hand; this keeps
// them in step with the loader, which the script tests cannot link.
TEST_F(ScriptingReference, SettingsLoaderRegistersTheGroupsThisTestDoes) {
  const std::string source = read_file(kSourceRoot / "app" / "SimulationMain.cpp");
  ASSERT_FALSE(source.empty());
  std::vector<std::string> calls;
  static const std::regex call(R"(\b(bind_[a-z_]+)\s*\()");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it) {
    calls.push_back((*it)[1].str());
  }
  EXPECT_EQ(joined(calls), "bind_system, bind_geometry, bind_simulator, bind_models");
}

// The parser itself: a reference that lacks a name, or lists a wrong one,
// must be caught, not read as agreeing.
TEST(ScriptingReferenceParser, ReadsMarkedTablesOnly) {
  const Reference ref = parse_reference(
      "| `Stray` | class | yes | yes | yes |\n"
      "<!-- reference: names -->\n"
      "| name | kind | a | b | c |\n"
      "|---|---|---|---|---|\n"
      "| `ticks` | function | yes | no | yes |\n"
      "| `Box` | class | no | yes | maybe |\n"
      "\n"
      "| `After` | class | yes | yes | yes |\n"
      "<!-- reference: members Box -->\n"
      "| member | kind | meaning |\n"
      "|---|---|---|\n"
      "| `Box(sx, sy, sz, mass)` | constructor | sizes |\n"
      "| `setPosition(pose, parent, attach)` | method | places it |\n"
      "| `Cylinder(r)` | constructor | wrong class |\n");
  EXPECT_EQ(ref.names.size(), 2u);
  ASSERT_TRUE(ref.names.count("ticks"));
  EXPECT_TRUE(ref.names.at("ticks").in[kPlain]);
  EXPECT_FALSE(ref.names.at("ticks").in[kRobotProgram]);
  EXPECT_FALSE(ref.names.count("Stray"));
  EXPECT_FALSE(ref.names.count("After"));
  const std::map<std::string, std::string> box{{"Box", "constructor"}, {"setPosition", "method"}};
  EXPECT_EQ(ref.members.at("Box"), box);
  // "maybe" and the constructor of another class.
  EXPECT_EQ(ref.problems.size(), 2u) << joined(ref.problems);
}

}  // namespace
