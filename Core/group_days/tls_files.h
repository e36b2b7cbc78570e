// The TLS files and the server's key file the settings name, read once
// where the service starts.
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

// The PEM text of Dbserverkey, checked to hold an RSA public key; or the
// text that says why it cannot be used, naming the setting and the file,
// which is a bad settings file as above. Not set: empty, nothing read.
std::expected<std::string, std::string> read_server_key(const configdb::Config& config);

}  // namespace group_days
