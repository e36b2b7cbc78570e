// pool_probe.h: what the tests read of a pool that its users never need.
#pragma once

#include <cstddef>

#include "mysql_client.h"

namespace mysql {

// The one friend of Pool and its inner pool outside the client.
struct PoolProbe {
  static std::size_t idle_count(const Pool& pool);
};

}  // namespace mysql

namespace gdtest {

// The pool's idle connections, broken ones included; 0 for a moved-from pool.
inline std::size_t idle_count(const mysql::Pool& pool) {
  return mysql::PoolProbe::idle_count(pool);
}

}  // namespace gdtest
