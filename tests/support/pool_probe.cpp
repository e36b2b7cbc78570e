// pool_probe.cpp: the idle list's length, read from inside the pool.
#include "pool_probe.h"

#include "client/pool.h"

namespace mysql {

std::size_t PoolProbe::idle_count(const Pool& pool) {
  return pool.impl_ ? pool.impl_->idle_.size() : 0;
}

}  // namespace mysql
