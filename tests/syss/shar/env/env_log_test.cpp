// The system log is placed and kept through environment lookups, so the
// environment file may name its folder and ask for it to be kept.
#include "syss/env.h"
#include "syss/error.h"
#include "syss/mach.h"
#include "syss/sm.h"

#include "support/child.h"

#include <gtest/gtest.h>

#include <string>

using syss_test::run_child;
using syss_test::RunOptions;

SYSS_CHILD(env_log_place) {
    MACH_init_module();
    SM_init_module();
    ENV_init_module();
    // The load has to come before the log is created: the folder and the wish to keep the log are
    // known only from this file.
    ENV_load_file(syss_test::child_args().at(0).c_str());
    SYS__create_logfile("envlog");
    lprintf("from the run\n");
    return 0;
}

TEST(EnvLog, FolderAndKeepFromTheFile) {
    std::string dir = syss_test::make_temp_dir("envlog");
    std::string file = dir + "\\env.dat";
    ASSERT_TRUE(syss_test::write_file(file, "QXRS_TMP_DIR=" + dir + "\nQXRS_KEEP_SYSTEM_LOG=1\n"));
    RunOptions opt;
    // Both names are taken out of the child's process environment, where a value would win over
    // the file's.
    opt.env = {{"QXRS_TMP_DIR", std::nullopt}, {"QXRS_KEEP_SYSTEM_LOG", std::nullopt}};
    auto r = run_child("env_log_place", {file}, opt);
    EXPECT_EQ(r.exit_code, 0u) << r.err;
    std::string log;
    // The suffix ".syslog" has 7 characters; the size test keeps the subtraction from wrapping on
    // shorter names. What lies between prefix and suffix is left open.
    for (const auto &name : syss_test::list_dir(dir))
        if (name.rfind("envlog", 0) == 0 && name.size() > 7 &&
            name.substr(name.size() - 7) == ".syslog")
            log = name;
    ASSERT_NE(log, "") << "no log kept in " << dir;
    EXPECT_NE(syss_test::read_file(dir + "\\" + log).find("from the run"), std::string::npos);
    syss_test::remove_tree(dir);
}
