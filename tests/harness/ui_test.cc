// The headless front end's reading of the reply lines a daemon writes.
#include "harness/ui.h"

#include <gtest/gtest.h>

namespace velmora::harness {
namespace {

TEST(ApprovalReply, EachLineGivesItsAnswer) {
  struct Case {
    const char* line;
    Approval answer;
  } cases[] = {
      {R"({"reply":"yes"})", Approval::kYes},
      {R"(  {"reply":"always"}  )", Approval::kAlways},
      // A server's no is a person's refusal.
      {R"({"reply":"no"})", Approval::kNo},
      {R"({"reply":"no","answered":true})", Approval::kNo},
      // The daemon's own no: its wait ran out, its channel closed, the run was cancelled.
      {R"({"answered":false,"reply":"no"})", Approval::kNobody},
      // A yes that nobody gave permits nothing.
      {R"({"answered":false,"reply":"yes"})", Approval::kNobody},
      {R"({"answered":false})", Approval::kNobody},
      // Only a JSON false says that nobody answered.
      {R"({"answered":"false","reply":"no"})", Approval::kNo},
      {R"({"answered":0,"reply":"no"})", Approval::kNo},
      {R"({"answered":null,"reply":"yes"})", Approval::kYes},
      {R"({"reply":"Yes"})", Approval::kNo},
      {R"({"reply":" yes"})", Approval::kNo},
      {R"(["answered",false])", Approval::kNo},
      {"no", Approval::kNo},
      {"", Approval::kNo},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_approval_reply(c.line), c.answer) << c.line;
}

}  // namespace
}  // namespace velmora::harness
