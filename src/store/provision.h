#pragma once

#include <filesystem>

#include "core/errors.h"

// A workspace's database user is made once, by the application directory's bin/qb-provision,
// which keeps the password in the database directory's credential file (owner-only). The
// password never passes through this program's logs or windows.

// Whether `dbpath` holds data of a database: anything but what an unfinished provisioning
// leaves behind.
bool database_has_data(const std::filesystem::path& dbpath);

// On a first start (no credential, no data) runs `provisioner` on `dbpath` with the server
// program `mongod` and returns true; returns false when the credential is there already.
// Throws DatabaseError when the directory holds data but its credential is gone (the data is
// never reset), when the provisioner is missing, fails or takes longer than `timeout_ms`.
bool ensure_database_user(const std::filesystem::path& provisioner,
                          const std::filesystem::path& mongod, const std::filesystem::path& dbpath,
                          int timeout_ms = 120000);
