#pragma once
// A converter on a quiet logger whose messages the test can inspect, and helpers that read
// and write documents with RapidJSON directly, independent of the converter.

#include "app/formats/parser.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "sys/framework.hpp"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>
#include <vector>

class Converter : public ::testing::Test {
protected:
    // The document as compact JSON, so that types show: 1, 1.0, "1" and true differ.
    static std::string text(const rapidjson::Value& value) { return ezo::test::compact(value); }
    static rapidjson::Document document(const std::string& json) { return ezo::test::parsed(json); }

    // Texts of the messages logged so far, in order.
    std::vector<std::string> logged() const { return log.texts(); }

    qel::Framework framework;
    ezo::test::RecordingLog log{&framework};
    orvel::Parser parser{&framework, &log};
};
