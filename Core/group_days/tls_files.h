// The TLS files the settings name, read once where the service starts.
#pragma once

#include <expected>
#include <string>

#include "configdb.h"
#include "mysql_types.h"

namespace group_days {

// The mode of `config` with the PEM texts of Dbsslca, Dbsslcert and
// Dbsslkey, each checked as the client will use it; or, for a file that
// cannot be read or parsed or a key that is not the certificate's, the
// text that says so, naming the setting and the file. A bad settings file
// like any other: the service ends with status 11. No key set: nothing read.
std::expected<mysql::Tls, std::string> read_tls_files(const configdb::Config& config);

}  // namespace group_days
