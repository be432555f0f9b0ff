#include "metrics/registry.h"

#include <gtest/gtest.h>

TEST(Registry, EmptyAtCreation) {
  metrics::Registry r;
  EXPECT_TRUE(r.snapshot().empty());
}
