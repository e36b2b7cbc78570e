// openssl_texts.h: the texts of OpenSSL's errors, which the process may have
// put off until a failure first asks for one (mysql_setup.h).
#pragma once

namespace mysql::detail {

// Before the client's first use of OpenSSL's error queue, which decides
// for the process: puts the texts off where defer_openssl_error_texts asked
// for it and nothing used the queue before.
void before_openssl_errors();

// Whether the texts are put off: loaded when a message first needs one.
bool openssl_texts_put_off();

// The reason text of OpenSSL error `code`, the texts loaded first where
// they were put off and this one is missing; nullptr when OpenSSL has none.
const char* openssl_reason(unsigned long code);

}  // namespace mysql::detail
