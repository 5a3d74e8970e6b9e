// qel::Hash::Digester: digests and HMACs over slices give what the one-shot forms give.

#include "hash_fixture.hpp"

using qel::Hash;
using type_t = Hash::type_t;

TEST_F(HashTest, DigesterOverSlicesEqualsTheWhole) {
    const std::string text = random(100'003);
    struct Case {
        type_t type;
        std::string key; // empty: a plain digest
    };
    const Case cases[] = {{type_t::MD5, ""},    {type_t::SHA1, ""},         {type_t::SHA256, ""},
                          {type_t::SHA512, ""}, {type_t::SHA256, "secret"}, {type_t::SHA384, std::string(200, 'k')}};
    // A slice of one byte, slices that cut through blocks, and the whole at once.
    const size_t slices[] = {1, 63, 4096, text.size()};
    for (const Case& c : cases) {
        const std::string whole =
            c.key.empty() ? hash.hashing<std::string>(text, c.type) : hash.hmac<std::string>(c.key, text, c.type);
        ASSERT_FALSE(whole.empty());
        for (const size_t slice : slices) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.type)) + " key " + std::to_string(c.key.size()) + " slice " +
                         std::to_string(slice));
            Hash::Digester digest = hash.digester(c.type, c.key);
            for (size_t at = 0; at < text.size(); at += slice)
                ASSERT_TRUE(digest.add(text.data() + at, std::min(slice, text.size() - at)));
            EXPECT_EQ(digest.end(), whole);
        }
    }
    EXPECT_EQ(allMessages(), "");
}

TEST_F(HashTest, DigesterFailuresAreTheOneShotOnes) {
    // Nothing added: no result and no line, as for an empty text.
    EXPECT_EQ(hash.digester(type_t::SHA256).end(), "");
    EXPECT_EQ(allMessages(), "");

    Hash::Digester unknown = hash.digester(type_t::NONE);
    EXPECT_FALSE(unknown.add("abc", 3));
    EXPECT_EQ(unknown.end(), "");
    EXPECT_TRUE(logged("Text hashing \"<3 bytes>\" could not be performed")) << allMessages();

    Hash::Digester keyed = hash.digester(type_t::NONE, "key");
    keyed.add("abcd", 4);
    EXPECT_EQ(keyed.end(), "");
    EXPECT_TRUE(logged("hashing  could not be performed")) << allMessages();
    EXPECT_EQ(allMessages().find("key\""), std::string::npos); // the key shows as its size only

    // One result per stream, and a moved-from stream gives none.
    Hash::Digester once = hash.digester(type_t::MD5);
    once.add("a", 1);
    Hash::Digester moved(std::move(once));
    EXPECT_EQ(moved.end(), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_FALSE(once.add("a", 1));
}
