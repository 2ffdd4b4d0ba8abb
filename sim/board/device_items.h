// The words of a bench file's lines, and the item lines of a device block:
// an instrument described line by line (docs/bench-files.md).
#pragma once

#include <string>
#include <vector>

#include "instruments/user_device.h"

namespace gpbus::sim {

struct Word {
  std::string text;
  bool quoted = false;  // written as "text", escapes decoded
};

// Splits a line into words and quoted texts ("..." with \n \r \t \\ \"
// and \xHH); '#' outside quotes starts a comment. False with the problem.
bool SplitLine(const std::string& line, std::vector<Word>* words, std::string* problem);

// True when word names an item of a device block.
bool IsDeviceItem(const std::string& word);
// The items' names, "name, idn, ...", for an error that lists them.
std::string DeviceItemNames();
// Applies one item line (its first word an item's name) to description; false
// with the problem.
bool ParseDeviceItem(const std::vector<Word>& words, DeviceDescription* description, std::string* problem);

}  // namespace gpbus::sim
