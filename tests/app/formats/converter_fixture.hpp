#pragma once
// A converter on a quiet logger whose messages the test can inspect, and helpers that read
// and write documents with RapidJSON directly, independent of the converter.

#include "app/formats/parser.hpp"
#include "sys/framework.hpp"
#include "sys/log.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <utility>
#include <vector>

class Converter : public ::testing::Test {
protected:
    Converter() {
        log.mode({qel::Log::mode_t::SUBSCRIBER});
        log.subscribe([this](qel::Log::flag_t flag, const std::string& text) { messages.emplace_back(flag, text); });
    }

    // The document as compact JSON, so that types show: 1, 1.0, "1" and true differ.
    static std::string text(const rapidjson::Value& value) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    }

    static rapidjson::Document document(const std::string& json) {
        rapidjson::Document result;
        result.Parse(json.data(), json.size());
        EXPECT_FALSE(result.HasParseError()) << json;
        return result;
    }

    // Texts of the messages logged so far, in order.
    std::vector<std::string> logged() const {
        std::vector<std::string> texts;
        for (const auto& message : messages) texts.push_back(message.second);
        return texts;
    }

    qel::Framework framework;
    qel::Log log{&framework};
    orvel::Parser parser{&framework, &log};
    std::vector<std::pair<qel::Log::flag_t, std::string>> messages;
};
