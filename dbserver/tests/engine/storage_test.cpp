// The SQLite layer's failures in mongod's terms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "engine.h"
#include "storage.h"

namespace dbs {
namespace {

// Both ways of running SQL, a prepared Stmt and Conn::exec, must raise the same CommandError, so
// callers need not know which one hit the limit.
TEST(Storage, AFullDiskIsOneErrorOnEveryPath) {
    char tmpl[] = "/tmp/dbs-storage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    struct Case {
        const char* what;
        std::function<void(Conn&)> write;
    } cases[] = {
        {"statement",
         [](Conn& c) {
             Stmt s(c, "INSERT INTO t VALUES(randomblob(2000000))");
             s.step();
         }},
        {"exec", [](Conn& c) { c.exec("INSERT INTO t VALUES(randomblob(2000000))"); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::path file = dir / (std::string(k.what) + ".sqlite3");
        Conn c(file, true, true);
        // The table is made before the page cap is set, so the blob insert is the statement that
        // runs out of room. With 4096-byte pages, 64 pages hold 262,144 bytes, far short of
        // 2,000,000.
        c.exec("CREATE TABLE t(b BLOB)");
        c.exec("PRAGMA max_page_count=64");  // what a full disk looks like to SQLite
        try {
            k.write(c);
            // ADD_FAILURE does not return, so the other case and the directory removal still run.
            ADD_FAILURE() << "the write went through";
        } catch (const CommandError& e) {
            EXPECT_EQ(e.code, 14031) << e.what();
            EXPECT_EQ(e.code_name, "OutOfDiskSpace");
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dbs
