#pragma once
// A qel::Hash whose logger records every message, for the Hash test programs.

#include "support/log.hpp"
#include "sys/framework.hpp"
#include "sys/hash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

class HashTest : public ::testing::Test {
protected:
    // True when some message of the flag contains the part.
    bool logged(const std::string& part, qel::Log::flag_t flag = qel::Log::flag_t::WARNING) const {
        return log.holds(part, flag);
    }
    std::string allMessages() const {
        std::string all;
        for (const std::string& text : log.texts()) all += text + "\n";
        return all;
    }

    // Text that compresses, but not to nothing: words in a random order with random numbers.
    static std::string sample(size_t size, uint32_t seed = 7) {
        static const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
        std::mt19937 random(seed);
        std::string text;
        text.reserve(size + 16);
        while (text.size() < size) {
            text += words[random() % 8];
            text += ' ';
            text += std::to_string(random() % 1000);
            text += random() % 16 == 0 ? '\n' : ' ';
        }
        text.resize(size);
        return text;
    }

    static std::string random(size_t size, uint32_t seed = 11) {
        std::mt19937 random(seed);
        std::string bytes(size, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        return bytes;
    }

    qel::Framework fmk;
    ezo::test::RecordingLog log{&fmk};
    qel::Hash hash{&log};
};
