/*
 * Tests of the Error chain. They check how What and Detail render wrapped and hidden causes, how
 * Is matches node identity rather than text, and how As and ErrnoOf search inwards from the
 * outermost node. The helpers near the end give the KAV_ propagation macros real call sites, where
 * a failed Result of one value type becomes an early return from a function of another.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kav {
namespace {

// The function-local static builds one node shared by every call, so Is can match it by pointer
// the way a sentinel is meant to be matched.
const Error& ErrNotFoundForTest() {
  static const Error err("not found");
  return err;
}

// A payload type for As<T>; OtherPayload is a type no node ever holds, so As<OtherPayload> must
// return nullptr.
struct StoragePayload {
  int kind = 0;
  std::string key;
};

struct OtherPayload {};

TEST(Error, WrappingPrintsEveryContextOutermostFirst) {
  // What joins each message with ": ", outermost first. Cause() returns the chain one level down,
  // which renders without the outer text.
  const Error inner("connection refused");
  const Error wrapped = Wrap(Wrap(Wrap(inner, "dial node-2"), "failed to join"),
                             "failed to start ring manager");
  EXPECT_EQ(wrapped.What(), "failed to start ring manager: failed to join: dial node-2: connection refused");
  EXPECT_EQ(wrapped.Message(), "failed to start ring manager");
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->What(), "failed to join: dial node-2: connection refused");
  EXPECT_FALSE(inner.Cause().has_value());
  // An empty context adds no separator.
  EXPECT_EQ(Wrap(inner, "").What(), "connection refused");
}

TEST(Error, SentinelsAreRecognisedByIdentityThroughWraps) {
  const Error same_text("not found");  // equal text, different error
  // Is compares node pointers from err inwards. same_text has an equal message but its own node,
  // so it never matches.
  const Error wrapped = Wrap(Wrap(Wrap(ErrNotFoundForTest(), "read key"), "get"), "handler");
  EXPECT_TRUE(Is(wrapped, ErrNotFoundForTest()));
  EXPECT_TRUE(Is(ErrNotFoundForTest(), ErrNotFoundForTest()));
  EXPECT_FALSE(Is(wrapped, same_text));
  EXPECT_FALSE(Is(same_text, ErrNotFoundForTest()));
  // The chain is searched inwards only: a cause is not "an" outer error.
  EXPECT_FALSE(Is(ErrNotFoundForTest(), wrapped));
  // Copies share identity.
  const Error copy = wrapped;
  EXPECT_TRUE(copy.SameAs(wrapped));
  EXPECT_TRUE(Is(copy, ErrNotFoundForTest()));
  EXPECT_FALSE(Error("x").SameAs(Error("x")));
}

TEST(Error, TypedPayloadIsFoundUnderWraps) {
  const Error cause = Error::FromErrno(EIO, "read segment");
  const Error typed =
      Error::WithPayload("storage get failed", StoragePayload{3, "k1"}, &cause);
  const Error wrapped = Wrap(Wrap(Wrap(typed, "operation"), "service"), "rpc");

  const StoragePayload* found = As<StoragePayload>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind, 3);
  EXPECT_EQ(found->key, "k1");
  EXPECT_EQ(As<OtherPayload>(wrapped), nullptr);
  EXPECT_EQ(As<StoragePayload>(cause), nullptr);  // not visible from below
  // The payload's own cause stays in the chain.
  EXPECT_EQ(ErrnoOf(wrapped), EIO);
  EXPECT_TRUE(Is(wrapped, cause));
  EXPECT_EQ(wrapped.What(), "rpc: service: operation: storage get failed: read segment: " +
                                std::string(std::strerror(EIO)));
}

// What stops at the first node whose cause is hidden, here with_payload, while Detail goes on to
// the FromErrno node beneath it.
TEST(Error, HiddenCauseIsFoundButNotPrinted) {
  const Error enoent = Error::FromErrno(ENOENT, "open /x");
  const Error with_payload =
      Error::WithPayload("Get: storage I/O error", 7, &enoent, Error::CauseText::kHidden);
  const Error outer = Wrap(with_payload, "cache get");
  EXPECT_EQ(outer.What(), "cache get: Get: storage I/O error");
  EXPECT_EQ(outer.Detail(), "cache get: Get: storage I/O error: open /x: " +
                                std::string(std::strerror(ENOENT)));
  EXPECT_TRUE(Is(outer, enoent));
  EXPECT_EQ(ErrnoOf(outer), ENOENT);
  ASSERT_NE(As<int>(outer), nullptr);
  EXPECT_EQ(*As<int>(outer), 7);
}

TEST(Error, DetailPrintsEveryHiddenLevelOfTheChain) {
  const Error root = Error::FromErrno(ENOSPC, "write /d/f");
  const Error kind = Error::WithPayload("storage I/O error", 1, &root, Error::CauseText::kHidden);
  const Error shown = Wrap(kind, "put");
  // Each hidden level is kept by Detail because neither "internal error" nor "storage I/O error"
  // ends with its cause's What() text.
  const Error again = Error::WithPayload("internal error", 2, &shown, Error::CauseText::kHidden);
  EXPECT_EQ(again.What(), "internal error");
  EXPECT_EQ(again.Detail(), "internal error: put: storage I/O error: write /d/f: " +
                                std::string(std::strerror(ENOSPC)));
  EXPECT_EQ(Error("plain").Detail(), "plain");

  // A typed error that took its cause's text as its own says it once, then what lies beyond.
  const Error adopted =
      Error::WithPayload(shown.What(), 3, &shown, Error::CauseText::kHidden);
  EXPECT_EQ(Wrap(adopted, "forward").Detail(),
            "forward: put: storage I/O error: write /d/f: " + std::string(std::strerror(ENOSPC)));
  const Error late("late");
  // "late" ends with the cause's own text and that cause has nothing beyond it, so Detail prints
  // the word once.
  EXPECT_EQ(Error::WithPayload("late", 4, &late, Error::CauseText::kHidden).Detail(), "late");
}

// As returns the first matching payload walking inwards, so the outer payload with kind 2 shadows
// the inner one.
TEST(Error, OutermostPayloadWins) {
  const Error inner = Error::WithPayload("inner", StoragePayload{1, "a"});
  const Error outer = Error::WithPayload("outer", StoragePayload{2, "b"}, &inner);
  ASSERT_NE(As<StoragePayload>(Wrap(outer, "w")), nullptr);
  EXPECT_EQ(As<StoragePayload>(Wrap(outer, "w"))->kind, 2);
}

TEST(Error, ErrnoSurvivesWrapping) {
  struct Case {
    int errno_value;
    const char* text;
  };
  // The expected texts are those strerror returns for these errno values in the C library in use.
  const Case cases[] = {{ENOENT, "No such file or directory"}, {ENOSPC, "No space left on device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Error os = Error::FromErrno(c.errno_value, "open /data/files/x");
    EXPECT_EQ(os.What(), std::string("open /data/files/x: ") + c.text);
    const Error wrapped = Wrap(Wrap(Wrap(os, "write raw file"), "put"), "fill");
    EXPECT_EQ(ErrnoOf(wrapped), c.errno_value);
  }
  // Wrap stores errno 0, so ErrnoOf finds only the value set by FromErrno, however deep it lies.
  EXPECT_EQ(ErrnoOf(Wrap(Error("plain"), "ctx")), 0);
  // The innermost failure of the operating system is not hidden by an outer plain error.
  EXPECT_EQ(ErrnoOf(Wrap(Error::FromErrno(ENOENT, "stat"), "recover")), ENOENT);
}

Result<int> ParsePositive(int v) {
  if (v <= 0) return Fail("not positive");
  return v;
}

Result<void> Check(int v) {
  // On failure the macro returns the error as std::unexpected, which converts into this function's
  // Result<void>.
  KAV_ASSIGN_OR_RETURN(int parsed, ParsePositive(v));
  if (parsed > 100) return Fail(Wrap(Error("too big"), "check"));
  return {};
}

Result<std::string> Describe(int v) {
  KAV_RETURN_IF_ERROR(Check(v));
  KAV_ASSIGN_OR_RETURN(const int a, ParsePositive(v));
  KAV_ASSIGN_OR_RETURN(const int b, ParsePositive(v + 1));  // two on one scope compile apart
  return std::to_string(a + b);
}

// Describe(-1) fails in Check's first step, so its text is ParsePositive's. Describe(500) passes
// that step and fails on the wrapped "too big".
TEST(Error, PropagationMacros) {
  EXPECT_EQ(Describe(5).value(), "11");
  ASSERT_FALSE(Describe(-1).has_value());
  EXPECT_EQ(Describe(-1).error().What(), "not positive");
  ASSERT_FALSE(Describe(500).has_value());
  EXPECT_EQ(Describe(500).error().What(), "check: too big");
}

}  // namespace
}  // namespace kav
