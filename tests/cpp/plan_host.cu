// The planner's walk as a C function, for the Python reference model of the attention schedule.
#include <algorithm>

#include "host_plan.h"

extern "C" int zarn_plan_host(const int* seqlens_k, int batch_size, int num_partitions, int* table, int* num_splits) {
  const zarn_test::Host_plan p = zarn_test::plan_on_host(std::vector<int>(seqlens_k, seqlens_k + batch_size), num_partitions);
  const std::vector<int> words = zarn_test::table_words(p, -1);
  std::copy(words.begin(), words.end(), table);
  std::copy(p.num_splits.begin(), p.num_splits.end(), num_splits);
  return p.end.now_idx == batch_size && p.end.now_block == 0 && p.end.now_n_split_idx == 0;
}
