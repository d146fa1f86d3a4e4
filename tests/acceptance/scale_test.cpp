// 300 instances of one resource through the real CLI: the apply and the
// plan after it succeed and the plan is clean. The wall time and the
// plug-in's CPU per object are printed as figures (never asserted: timings
// belong to bench/).
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

constexpr int kCount = 300;

class ScaleTest : public acc::AcceptanceTest {
 protected:
  void report(const char* what, const acc::CliRun& r) {
    char line[256];
    std::snprintf(
        line, sizeof line,
        "%s of %d networks: wall %.2f s; plug-in CPU %.1f ms (%.2f ms per object); terraform CPU %.1f ms",
        what, kCount, r.wallSeconds, r.pluginCpuSeconds * 1000, r.pluginCpuSeconds * 1000 / kCount,
        r.cliCpuSeconds * 1000);
    std::printf("%s\n", line);
    RecordProperty(what, line);
  }
};

TEST_F(ScaleTest, ApplyAndPlanOf300Networks) {
  writeProvider();
  ws().write("main.tf", R"(
resource "zelvor_management_network" "many" {
  count        = )" + std::to_string(kCount) +
                            R"(
  name         = "many-${count.index}"
  subnet4      = "10.${floor(count.index / 250)}.${count.index % 250}.0"
  mask_length4 = 24
}
)");
  ASSERT_TRUE(init());
  acc::CliRun applied;
  ASSERT_TRUE(apply({}, &applied));
  EXPECT_EQ(acc::CountsOf(applied.output), (acc::PlanCounts{kCount, 0, 0}));
  report("apply", applied);
  ASSERT_TRUE(planClean());
  report("plan", ws().history().back());
}

}  // namespace
