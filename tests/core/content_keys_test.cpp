/*
 * Checks the binary keys appended for optional design objects. Each key starts with a presence
 * byte, 0 for null and 1 otherwise, followed by the object's own key or, if it has none, by its
 * length-prefixed record.
 */
#include <gtest/gtest.h>

#include "design/port.h"
#include "design/terminal.h"
#include "geometry/path.h"
#include "geometry/rectangle.h"
#include "storage/content_bytes.h"
#include "storage/content_keys.h"

using namespace lumo;

TEST(ContentKeys, OptionalObjects) {
    KeyMap keyed;
    std::string key = "x";
    EXPECT_TRUE(append_structure_key(key, nullptr, keyed));
    EXPECT_TRUE(append_port_key(key, nullptr, keyed));
    EXPECT_TRUE(append_terminal_key(key, nullptr, keyed));
    EXPECT_TRUE(append_port3d_key(key, nullptr, keyed));
    // The explicit length is needed because a plain literal would end at the first zero byte. Four
    // null objects add one byte each.
    EXPECT_EQ(key, std::string("x\0\0\0\0", 5));

    // An object with a key of its own appends it after the presence byte.
    auto rectangle = std::make_shared<Rectangle>(IntBox{{0, 0}, {200, 100}}, 0.0);
    std::string own;
    ASSERT_TRUE(rectangle->append_key(own, keyed));
    key.clear();
    ASSERT_TRUE(append_structure_key(key, rectangle, keyed));
    EXPECT_EQ(key, "\1" + own);

    // A path declines: its record follows its length as 8 little-endian bytes.
    std::shared_ptr<Structure> path =
        std::make_shared<Path>(IntPoint{0, 0}, 500, 0, std::array<double, 2>{0, 0}, std::array<bool, 2>{false, false},
                               true);
    std::string scratch;
    ASSERT_FALSE(path->append_key(scratch, keyed));
    ErrorHandler error;
    std::string record;
    ASSERT_TRUE(to_lmx_bytes(std::static_pointer_cast<Path>(path), record, error));
    // A length below 256 fits the first length byte, so the other seven can be expected as zeros.
    ASSERT_LT(record.size(), 256u);
    key.clear();
    ASSERT_TRUE(append_structure_key(key, path, keyed));
    EXPECT_EQ(key, std::string("\1", 1) + char(record.size()) + std::string(7, '\0') + record);
}
