/*
 * Exercises the Error value type and Result<T> through gtest: nil errors, errors made from text or
 * from a kind, wrapping with causes, depth-first matching with Is, joining, the text that nested
 * Errorf calls build, and the fatal paths that end the process. Kinds are compared by address, so
 * two errors of one kind count as the same sentinel, while two errors with equal text stay
 * distinct. The death tests check that each fatal message names its call site.
 */
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fmt.h"

namespace nyx {
namespace {

// Kind() returns the address of these constants, so they need static storage; when Of gets no
// message, this text becomes the error's text.
inline constexpr ErrorKind kErrA{"a failed"};
inline constexpr ErrorKind kErrB{"b failed"};

TEST(Error, Nil) {
  const Error nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Text(), "<nil>");
  EXPECT_EQ(nil.String(), "<nil>");
  EXPECT_TRUE(nil.Causes().empty());
  EXPECT_EQ(nil.Kind(), nullptr);
  EXPECT_TRUE(nil.Unwrap().IsNil());
  EXPECT_EQ(nil, Error());
}

TEST(Error, NewOfWrap) {
  const Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Text(), "boom");
  EXPECT_EQ(e.Kind(), nullptr);
  EXPECT_TRUE(e.Causes().empty());
  EXPECT_EQ(e, e);
  EXPECT_NE(e, Error::New("boom"));  // identity, not text

  const Error a = Error::Of(kErrA);
  EXPECT_EQ(a.Kind(), &kErrA);
  EXPECT_EQ(a.Text(), "a failed");
  const Error a2 = Error::Of(kErrA, "a failed: details");
  EXPECT_EQ(a2.Kind(), &kErrA);
  EXPECT_EQ(a2.Text(), "a failed: details");

  // The nil cause in the middle is dropped, and Unwrap returns the first cause that remains, which
  // here is a.
  const Error w = Error::Wrap("outer: both", {a, Error(), e});
  EXPECT_EQ(w.Text(), "outer: both");
  EXPECT_THAT(w.Causes(), testing::ElementsAre(a, e));  // every non-nil cause, in order
  EXPECT_EQ(w.Unwrap(), a);
}

TEST(Error, IsSearchesDepthFirst) {
  const Error a = Error::Of(kErrA);
  const Error b = Error::Of(kErrB);
  const Error other = Error::New("other");

  struct Row {
    const char* name;
    Error err;
    bool is_a, is_b, is_other;
  };
  // Each row says whether Is finds kErrA, kErrB and `other` anywhere in the cause tree. "join in
  // chain" shows the search going through a %w into a Join's members. The last row shows that %v
  // copies only the text.
  const std::vector<Row> rows = {
      {"nil", Error(), false, false, false},
      {"plain", other, false, false, true},
      {"kind", a, true, false, false},
      {"chain", Errorf("c: %w", Errorf("b: %w", Errorf("a: %w", a))), true, false, false},
      {"two %w", Errorf("%w; %w", other, b), false, true, true},
      {"join", Join({Errorf("x: %w", a), b}), true, true, false},
      {"join in chain", Errorf("ctx: %w", Join({other, Errorf("deep: %w", b)})), false, true, true},
      {"%v keeps no cause", Errorf("lost: %v", a), false, false, false},
  };
  // Each expectation streams the row's name, so a failure names its case.
  for (const Row& r : rows) {
    EXPECT_EQ(Is(r.err, kErrA), r.is_a) << r.name;
    EXPECT_EQ(Is(r.err, kErrB), r.is_b) << r.name;
    EXPECT_EQ(Is(r.err, other), r.is_other) << r.name;
  }
  // Errors of one kind are the same sentinel.
  EXPECT_TRUE(Is(Errorf("x: %w", Error::Of(kErrA, "a: 1")), Error::Of(kErrA)));
  EXPECT_FALSE(Is(Errorf("x: %w", Error::Of(kErrA)), Error::Of(kErrB)));
  // Nil targets match only nil.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(a, Error()));
  EXPECT_FALSE(Is(Error(), a));
}

TEST(Error, Join) {
  // An empty list and a list of only nil errors both give nil, not an empty join.
  EXPECT_TRUE(Join({}).IsNil());
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
  const Error x = Error::New("x");
  const Error y = Error::New("y");
  const Error j = Join({Error(), x, Error(), y});
  // Member texts are joined with a newline, and the nil members are skipped.
  EXPECT_EQ(j.Text(), "x\ny");
  EXPECT_THAT(j.Causes(), testing::ElementsAre(x, y));
  // A one-member join still keeps that member as a cause, so Is finds x through it.
  const Error one = Join({x});
  EXPECT_EQ(one.Text(), "x");
  EXPECT_TRUE(Is(one, x));
}

TEST(Error, WrapChainText) {
  // The conventions' wrapping: each layer adds its phrase.
  const Error cause = Error::New("connection refused");
  const Error e = Errorf("TUN cihazı hatası: %w", Errorf("register request: %w", cause));
  EXPECT_EQ(e.Text(), "TUN cihazı hatası: register request: connection refused");
  // Each %w layer has exactly one cause, so two Unwrap calls reach the innermost error.
  EXPECT_EQ(e.Unwrap().Unwrap(), cause);
  EXPECT_EQ(Sprintf("%v", e), e.Text());
}

TEST(ErrorDeathTest, FatalNamesCallSite) {
  // The threadsafe style re-runs the test binary in the child process rather than only forking the
  // current one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call site follows the message in brackets; the unescaped dots in the pattern match those
  // brackets.
  EXPECT_DEATH(Fatal("slot set twice"), "fatal error: slot set twice .error_test\\.cpp:.+.");
}

TEST(Result, ValueAndError) {
  // Result<int> converts implicitly both from a value and from an Error.
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok.value(), 5);
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(ok.error().IsNil());

  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  // value_or returns the fallback because the Result holds an error.
  EXPECT_EQ(bad.value_or(7), 7);

  Result<std::string> s = "text";  // converts
  EXPECT_EQ(s->size(), 4u);

  auto parse = [](bool good) -> Result<std::string> {
    if (!good) return Errorf("parse: %w", Error::Of(kErrA));
    return std::string("parsed");
  };
  EXPECT_EQ(parse(true).value(), "parsed");
  EXPECT_TRUE(Is(parse(false).error(), kErrA));
}

TEST(Result, MoveOnly) {
  // The Result owns the unique_ptr; **r dereferences the Result and then the pointer.
  Result<std::unique_ptr<int>> r = std::make_unique<int>(42);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 42);
  // Calling value() on an rvalue Result moves the held pointer out; r is not used afterwards.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 42);

  auto make = [](bool good) -> Result<std::unique_ptr<int>> {
    if (!good) return Error::New("no");
    return std::make_unique<int>(1);
  };
  Result<std::unique_ptr<int>> moved = make(true);
  Result<std::unique_ptr<int>> target = std::move(moved);
  EXPECT_EQ(*target.value(), 1);
  EXPECT_FALSE(make(false).ok());
}

TEST(ResultDeathTest, ValueOfFailedResultIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<int> bad = Error::New("nope");
  EXPECT_DEATH((void)bad.value(), "fatal error: value\\(\\) of a failed Result: nope \\[error_test\\.cpp:");
  // A Result built from a nil error is itself fatal, so a failed Result always carries an error.
  EXPECT_DEATH((void)Result<int>(Error()), "Result constructed from a nil error");
}

}  // namespace
}  // namespace nyx
