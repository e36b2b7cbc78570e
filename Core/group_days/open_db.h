// Prepares the database handle from the settings without contacting the server.
#pragma once

#include <expected>
#include <string>

#include "configdb.h"
#include "mysql_client.h"

namespace group_days {

// The handle for `config` with the TLS read_tls_files and the server key
// read_server_key gave for it, or the text to print when the client cannot
// be set up.
std::expected<mysql::Pool, std::string> open_db(const configdb::Config& config, mysql::Tls tls = {},
                                                std::string server_key_pem = {});

}  // namespace group_days
