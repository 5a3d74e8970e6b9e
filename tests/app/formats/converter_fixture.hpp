#pragma once
// A converter on a quiet logger whose messages the test can inspect, and helpers that read
// and write documents with RapidJSON directly, independent of the converter.

#include "app/formats/parser.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <vector>

class Converter : public ::testing::Test {
protected:
    // The document as compact JSON, so that types show: 1, 1.0, "1" and true differ.
    static std::string text(const rapidjson::Value& value) { return ezo::test::compact(value); }
    static rapidjson::Document document(const std::string& json) { return ezo::test::parsed(json); }
    // Arrays nested past the writers' bound, as no reader builds them.
    static rapidjson::Document nestedTooDeeply() {
        rapidjson::Document deep(rapidjson::kArrayType);
        rapidjson::Value* inner = &deep;
        for (std::size_t i = 0; i < orvel::Parser::depthLimit + 10; ++i) {
            inner->PushBack(rapidjson::Value(rapidjson::kArrayType), deep.GetAllocator());
            inner = &(*inner)[0];
        }
        return deep;
    }

    // Texts of the messages logged so far, in order.
    std::vector<std::string> logged() const { return log.texts(); }

    qel::Framework framework;
    ezo::test::RecordingLog log{&framework};
    orvel::Parser parser{&framework, &log};
};
