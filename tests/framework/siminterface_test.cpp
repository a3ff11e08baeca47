/*
 * Exercises the global sim_interface object: typed option lookup, log settings, string getters,
 * event callbacks, user options, disk images, the state root and quitting. The fixture resets the
 * option tree before a test and removes the notify callback after it, because that object is
 * shared by the tests. Two callbacks play the user interface: one copies events into a shared
 * vector, the other fills in the parameter it is asked about, and the tests read the result back.
 * Tests that change log actions, user options or the quit point undo that themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/siminterface.h"
#include "host/host.h"
#include "support/test_env.h"

namespace {

class SimInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_option_tree_for_test(); }
  void TearDown() override { sim_interface->set_notify_callback(nullptr, nullptr); }
};

TEST_F(SimInterfaceTest, TypedLookups) {
  qz_param_c* cpu = sim_interface->lookup_param("cpu");
  ASSERT_NE(cpu, nullptr);
  // A lone dot names the base itself. The next lookup shows that names match without regard to
  // case.
  EXPECT_EQ(sim_interface->lookup_param(".", cpu), cpu);
  EXPECT_EQ(sim_interface->lookup_param_num("CPU.IPS")->get(), 4000000);
  EXPECT_NE(sim_interface->lookup_param_num("general.start_mode"), nullptr)
      << "enumerations are numbers";
  EXPECT_EQ(sim_interface->lookup_param_bool("general.start_mode"), nullptr);
  EXPECT_NE(sim_interface->lookup_param_enum("general.start_mode"), nullptr);
  // A typed lookup gives null for a parameter of another kind, so callers must check the result
  // before using it.
  EXPECT_EQ(sim_interface->lookup_param_string("cpu.ips"), nullptr);
  EXPECT_NE(sim_interface->lookup_param_num("ips", cpu), nullptr);
  log_capture cap;
  EXPECT_EQ(sim_interface->lookup_param(""), nullptr);
  EXPECT_NE(cap.text().find("found empty component"), std::string::npos);
}

TEST_F(SimInterfaceTest, LogSettings) {
  logfunctions a, b;
  int n = sim_interface->get_log_module_count();
  sim_interface->set_log_action(-1, LOGLEV_PANIC, ACT_IGNORE);
  EXPECT_EQ(a.get_action(LOGLEV_PANIC), ACT_IGNORE);
  EXPECT_EQ(b.get_action(LOGLEV_PANIC), ACT_IGNORE);
  // Modules are numbered in order of construction, so n - 1 is b, the newest; a must keep the
  // ACT_IGNORE that module -1 set for all.
  sim_interface->set_log_action(n - 1, LOGLEV_PANIC, ACT_FATAL);
  EXPECT_EQ(b.get_action(LOGLEV_PANIC), ACT_FATAL);
  EXPECT_EQ(a.get_action(LOGLEV_PANIC), ACT_IGNORE);
  // Replaces the ignore and fatal panic actions set above, which would otherwise carry over into
  // later tests.
  set_all_log_actions(LOGLEV_PANIC, ACT_REPORT);
  EXPECT_STREQ(sim_interface->get_level_name(7), "?");
  EXPECT_STREQ(sim_interface->get_level_name(4), "PASS");
  EXPECT_STREQ(sim_interface->get_action_name(2), "ask");
  // Unlike get_level_name, which answers "?" for a number out of range, this gives null.
  EXPECT_EQ(sim_interface->get_action_name(4), nullptr);
  EXPECT_EQ(sim_interface->get_default_log_action(LOGLEV_INFO), ACT_REPORT);
}

TEST_F(SimInterfaceTest, StringGettersAlwaysTerminate) {
  auto* real = static_cast<qz_real_sim_c*>(sim_interface);
  real->set_log_prefix("%t%e");
  // Four characters and the terminator just fit. The x filling shows that the getter writes the
  // terminator itself.
  char exact[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(sim_interface->get_log_prefix(exact, 5), 0);
  EXPECT_STREQ(exact, "%t%e");
  char shorter[3];
  sim_interface->get_log_prefix(shorter, 3);
  // With three bytes the text is cut to two characters, so that the terminator still fits.
  EXPECT_STREQ(shorter, "%t");
  real->set_log_file("out.log");
  char file[16];
  sim_interface->get_log_file(file, sizeof(file));
  EXPECT_STREQ(file, "out.log");
}

std::vector<ci_event_t> events;
ci_event_t* record_event(void*, ci_event_t* e) {
  // The copy must come first: a refresh event belongs to the callback, which frees it on the next
  // line.
  events.push_back(*e);
  if (e->type == CI_EVT_REFRESH) delete e;
  return e;
}

TEST_F(SimInterfaceTest, PeriodicTicksAndRefresh) {
  events.clear();
  sim_interface->set_notify_callback(record_event, nullptr);
  sim_interface->set_refresh_flag(1);
  for (int i = 0; i < 100; i++) sim_interface->periodic_tick();
  sim_interface->set_refresh_flag(0);
  int ticks = 0, refreshes = 0;
  for (auto& e : events) {
    ticks += e.type == CI_EVT_TICK;
    refreshes += e.type == CI_EVT_REFRESH;
  }
  EXPECT_EQ(ticks, 100);
  EXPECT_EQ(refreshes, 2);
}

ci_event_t* answer_params(void*, ci_event_t* e) {
  if (e->type != CI_EVT_ASK_PARAM) return e;
  // A string parameter is the file name question; the other kind asked here is the yes/no
  // question, answered 1 for yes. A retcode of 0 marks the question as answered.
  if (e->param->get_type() == PT_STRING) {
    static_cast<qz_param_string_c*>(e->param)->set("chosen.txt");
    e->retcode = 0;
  } else {
    EXPECT_STREQ(e->param->get_ask_format(), "Title\n\nReally? [%s] ");
    static_cast<qz_param_num_c*>(e->param)->set(1);
    e->retcode = 0;
  }
  return e;
}

TEST_F(SimInterfaceTest, QuestionsGoThroughTheNotifyCallback) {
  char buf[32] = "";
  EXPECT_EQ(sim_interface->ask_filename(buf, sizeof(buf), "Save as", "snapshot.txt", 4), -1)
      << "nobody answers: cancelled";
  EXPECT_EQ(sim_interface->query_yes_no("Title", "Really?", false), -1);
  EXPECT_EQ(sim_interface->ask_about_log_line("[X    ]", 3, "m"), ASK_NO_ANSWER);
  sim_interface->set_notify_callback(answer_params, nullptr);
  EXPECT_EQ(sim_interface->ask_filename(buf, sizeof(buf), "Save as", "snapshot.txt", 4), 0);
  EXPECT_STREQ(buf, "chosen.txt");
  // The result is the 1 that the callback stored, not the default of false passed in.
  EXPECT_EQ(sim_interface->query_yes_no("Title", "Really?", false), 1);
}

TEST_F(SimInterfaceTest, UserOptionsRegisterOnce) {
  // Static, so that the lambda can write it without a capture and still convert to a plain
  // function pointer.
  static int parsed = 0;
  auto parser = [](const char*, int n, char*[]) -> int {
    parsed = n;
    return 0;
  };
  EXPECT_EQ(sim_interface->register_user_option("first", parser, nullptr), 1);
  EXPECT_EQ(sim_interface->register_user_option("kw", parser, nullptr), 1);
  EXPECT_EQ(sim_interface->register_user_option("kw", parser, nullptr), 0);
  EXPECT_EQ(sim_interface->is_user_option("kw"), 1);
  // Keywords are case sensitive, unlike parameter names.
  EXPECT_EQ(sim_interface->is_user_option("KW"), 0);
  char a0[] = "kw", a1[] = "x=1";
  char* args[] = {a0, a1};
  EXPECT_EQ(sim_interface->parse_user_option("ctx", 2, args), 0);
  // The count handed to the parser includes the keyword itself.
  EXPECT_EQ(parsed, 2);
  char u[] = "unknown";
  char* uargs[] = {u};
  EXPECT_EQ(sim_interface->parse_user_option("ctx", 1, uargs), -1);
  EXPECT_EQ(sim_interface->unregister_user_option("kw"), 1);
  EXPECT_EQ(sim_interface->unregister_user_option("kw"), 0);
  EXPECT_EQ(sim_interface->unregister_user_option("first"), 1);
}

TEST_F(SimInterfaceTest, MakeDiskImage) {
  temp_dir dir;
  std::string path = dir.file("disk.img");
  EXPECT_EQ(sim_interface->make_disk_image(path.c_str(), 20160, 0), 0);
  // The size is given in sectors of 512 bytes: 20160 * 512 = 10321920.
  EXPECT_EQ(host::file_size(path.c_str()), 10321920);
  EXPECT_EQ(sim_interface->make_disk_image(path.c_str(), 20160, 0), -1);
  // A last argument of 1 allows overwriting, where 0 gave -1 for the existing file. The old
  // content goes too: 16 * 512 = 8192 bytes remain.
  EXPECT_EQ(sim_interface->make_disk_image(path.c_str(), 16, 1), 0);
  EXPECT_EQ(host::file_size(path.c_str()), 8192);
  EXPECT_EQ(sim_interface->make_disk_image(dir.file("no/such/dir/x.img").c_str(), 1, 0), -2);
}

TEST_F(SimInterfaceTest, ConfigInterfaceMustBeTheChosenOne) {
  qz_real_sim_c sim;
  log_capture cap;
  EXPECT_EQ(sim.run_config_interface(nullptr, 0), -1);
  EXPECT_NE(cap.text().find("no configuration interface was loaded"), std::string::npos);
  static int ran_mode = -1;
  sim.register_config_interface("other", [](void*, int mode) { return ran_mode = mode; },
                                nullptr);
  EXPECT_EQ(sim.run_config_interface(nullptr, 0), -1);
  EXPECT_NE(cap.text().find("does not support loading one configuration interface"),
            std::string::npos);
  // Registered under the name the option currently selects, so this one runs. Adding 10 tells its
  // result (1 + 10 = 11) from that of "other", which would return 1.
  sim.register_config_interface(
      sim_interface->lookup_param_enum("general.config_interface")->get_selected(),
      [](void*, int mode) { return ran_mode = mode + 10; }, nullptr);
  EXPECT_EQ(sim.run_config_interface(nullptr, 1), 11);
}

TEST_F(SimInterfaceTest, StateRootIsCreatedThenCleared) {
  sim_interface->init_state_root();
  qz_list_c* root = sim_interface->get_state_root();
  ASSERT_NE(root, nullptr);
  new qz_list_c(root, "dev", 2);
  sim_interface->init_state_root();
  // The root object is kept and only its children go, so a pointer to the root stays good across a
  // second call.
  EXPECT_EQ(sim_interface->get_state_root(), root);
  EXPECT_EQ(root->get_size(), 0);
}

// quit() unwinds to the quit point with every destructor on the way run.
int destroyed = 0;
struct counted {
  std::string text = std::string(100, 'x');
  ~counted() { destroyed++; }
};
// Each level holds one counted object, so nested(3) has four alive, for depths 3 to 0, when quit()
// throws.
void nested(int depth) {
  counted c;
  if (depth == 0) {
    sim_interface->quit(5);
    return;
  }
  nested(depth - 1);
}

TEST_F(SimInterfaceTest, QuitUnwindsToTheQuitPoint) {
  qz_quit_point_t point;
  sim_interface->set_quit_point(&point);
  destroyed = 0;
  int code = -1;
  try {
    nested(3);
  } catch (const qz_quit_request& q) {
    code = q.exit_code;
  }
  // The quit point is a local of this test, so the interface must let go of it before the test
  // returns.
  sim_interface->set_quit_point(nullptr);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(sim_interface->get_exit_code(), 5);
  EXPECT_EQ(destroyed, 4);
}

}  // namespace
