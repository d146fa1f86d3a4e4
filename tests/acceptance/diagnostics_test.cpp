// What the real CLI shows of the provider's diagnostics: an error's summary,
// the configuration line of the attribute it is about, and its detail; a
// warning where nothing failed but the user should know.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acceptance.h"

namespace {

using ::testing::HasSubstr;

class DiagnosticsTest : public acc::AcceptanceTest {};

TEST_F(DiagnosticsTest, ARefusedValueIsShownAtItsLineWithTheServersWords) {
  writeProvider();
  ws().write("main.tf",
             "resource \"zelvor_management_network\" \"lan\" {\n"
             "  name         = \"lan\"\n"
             "  subnet4      = \"10.1.0.0\"\n"
             "  mask_length4 = 16\n"
             "  color        = \"mauve\"\n"
             "}\n");
  ASSERT_TRUE(init());
  acc::CliRun run;
  ASSERT_FALSE(apply({}, &run));
  // The summary, then where: the resource, the file and line, the line itself.
  EXPECT_THAT(run.output, HasSubstr("Error: failed to execute API call\n"));
  EXPECT_THAT(run.output, HasSubstr("with zelvor_management_network.lan,\n"));
  EXPECT_THAT(run.output,
              HasSubstr("on main.tf line 5, in resource \"zelvor_management_network\" \"lan\":\n"));
  EXPECT_THAT(run.output, HasSubstr("5:   color        = \"mauve\""));
  // Then the detail: what the server answered, line by line.
  EXPECT_THAT(run.output, HasSubstr("Status: 400 Bad Request\n"));
  EXPECT_THAT(run.output, HasSubstr("Code: err_validation_failed\n"));
  EXPECT_THAT(run.output, HasSubstr("1. Invalid color [mauve]"));
  EXPECT_THAT(stateList(), ::testing::IsEmpty());
}

TEST_F(DiagnosticsTest, ASavedSessionThatIsNotContinuedIsToldOfAndWhy) {
  writeProvider();
  ws().write("main.tf",
             "resource \"zelvor_management_network\" \"lan\" {\n  name = \"lan\"\n  subnet4 = \"10.1.0.0\"\n"
             "  mask_length4 = 16\n}\n");
  ASSERT_TRUE(init());
  acc::CliRun first;
  ASSERT_TRUE(apply({}, &first));
  // The first run had no session to continue: nothing to tell.
  EXPECT_THAT(first.output, ::testing::Not(HasSubstr("Warning:")));

  sim().admin("drop-sessions");
  acc::CliRun plan = tf({"plan", "-input=false", "-no-color"});
  EXPECT_EQ(plan.status, 0) << plan;
  EXPECT_THAT(plan.output, HasSubstr("Warning: The session saved in sid.json was not continued\n"));
  EXPECT_THAT(plan.output, HasSubstr("Why: the server no longer accepts its session id"));
}

}  // namespace
