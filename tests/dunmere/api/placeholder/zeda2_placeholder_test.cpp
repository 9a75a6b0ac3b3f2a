// The placeholder store client that a build without a client links: its status texts are the
// client's, and every call fails with "Feature unsupported" and a text that says so.
#include <gtest/gtest.h>

#include <string>

#include "dunmere/api/zeda2.h"
#include "tests/dunmere/api/status_table.h"

namespace {

TEST(ZedaPlaceholder, StatusTextsAreTheClients) {
    for (const zeda_test::StatusText &row : zeda_test::kStatusTexts) {
        EXPECT_STREQ(zeda2_error_to_string(row.status), row.text) << std::hex << row.status;
    }
    EXPECT_EQ(zeda2_error_text_free(nullptr), ZEDA2_STATUS_INVALID_ARGUMENT);
}

TEST(ZedaPlaceholder, EveryCallIsUnsupported) {
    char *text = nullptr;
    EXPECT_EQ(zeda2_initialize("ZEDA_QFS", &text), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "zeda2_initialize() failed: The store client is not available in this build.");
    zeda2_error_text_free(text);
    text = nullptr;
    EXPECT_EQ(zeda2_connect(nullptr, 0, &text), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    zeda2_error_text_free(text);
    EXPECT_EQ(zeda2_finalize(nullptr), ZEDA2_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_STREQ(zeda2_get_version_string(), "API uninitialized");
}

}  // namespace
