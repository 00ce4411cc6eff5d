#pragma once

#include <string>

#include "hits/TinyKeyData.h"

namespace Key {
class PRequestKeyV5;
}
class RozFixator;

// Tiny keys and short links. A tiny key is 29 bytes that the collector
// resolves to one hit: the TinyKeyData of its request key and the hit's
// time, 64-bit little-endian epoch milliseconds. Its text is the short
// Base64 form of the bytes; the short link is the configured prefix, "/",
// and the text. The agent writes links into application messages, remembers
// per request key the data of the last key it built, and takes its own
// links out of messages it records.
//
// Every operation is static and may run on any thread; the one shared state
// is the map of stored data. The application keeps one object of the class.
class TinykeyManager {
 public:
  // Writes the 21 bytes of the key's data to out. False, with the throttled
  // warning, while the agent has neither a deployment id nor a service
  // unique key.
  static bool calcTinykeyBytes(const Key::PRequestKeyV5& key, signed char* out);
  // The text of data21 followed by hitTime; false (text unchanged) for a
  // time below 1.
  static bool encodeTinykeyByBytes(const signed char* data21, long long hitTime, std::string& text);
  // calcTinykeyBytes into out, then encodeTinykeyByBytes.
  static bool encodeTinykey(const Key::PRequestKeyV5& key, std::string& text, long long hitTime,
                            signed char* out);
  // link = prefix + "/" (unless the prefix ends with one) + text, or the
  // bare text without the prefix. False (link unchanged) when the prefix is
  // asked for and empty.
  static bool buildShortUrl(const std::string& text, std::string& link, bool withPrefix);
  // A new tiny key of a valid key and its link; the data is stored for the
  // key (replacing older data), copied to dataOut and given to the fixator
  // when they are given.
  static bool buildHitTinyKeyUrl(const Key::PRequestKeyV5& key, long long hitTime, std::string& link,
                                 RozFixator* fixator, TinyKeyData* dataOut, bool withPrefix);
  // The link of a key from its stored data with a new time, or from a new
  // tiny key when none is stored. An invalid key without data gives true
  // with the link unchanged: there is nothing to link.
  static bool buildTinyKeyUrlFromExistingData(const Key::PRequestKeyV5& key, long long hitTime,
                                              std::string& link, bool withPrefix);
  // encodeTinykeyByBytes then buildShortUrl.
  static bool buildTinyKeyUrlByBytes(const signed char* data21, long long hitTime, std::string& link,
                                     bool withPrefix);
  // The message without the formatted links the agent added to it.
  static std::string removeLinkFromMessage(const std::string& message);
  // " [ " + link + " ]", as the link goes into a message.
  static std::string buildFormattedURL(const std::string& link);
  // Whether data is stored for the key (or a key equal to it in the basic
  // order).
  static bool isRequestKeyExists(const Key::PRequestKeyV5& key);
};
