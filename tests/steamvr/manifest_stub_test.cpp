// The stub registrar is private to the registrar's unit, made only when the executable's own path
// cannot be read; this test builds that unit into itself to reach it.
#include "steamvr/manifest_registrar.cpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

using quorin::common::LogLevel;
using quorin::steamvr::RegistrationResult;
using quorin::steamvr::StubManifestRegistrar;

TEST(StubManifestRegistrar, DoesNothingQuietlyAndSaysWhy) {
    quorin::test::LogCapture log(LogLevel::DEBUG);
    StubManifestRegistrar stub;

    EXPECT_EQ(stub.registerManifest(), RegistrationResult::Unavailable);
    EXPECT_EQ(stub.unregisterManifest(), RegistrationResult::Unavailable);
    EXPECT_EQ(stub.ensureRegistered(), RegistrationResult::Unavailable);
    EXPECT_EQ(stub.getLastError(), "OpenVR not available at build time");
    EXPECT_TRUE(log.lines().empty());
}
