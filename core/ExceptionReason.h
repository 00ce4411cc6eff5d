#pragma once

#include <exception>
#include <string>

#include <Poco/Exception.h>

// The reason text of the exception being handled, as the agent's error lines
// give it: Poco's display text, a standard exception's what(), and
// `unknown` for anything else (a null pointer thrown included). Call it only
// inside a catch block.
inline std::string currentExceptionReason(const char* unknown) {
  try {
    throw;
  } catch (const Poco::Exception& e) {
    return e.displayText();
  } catch (const Poco::Exception* e) {
    return e != nullptr ? e->displayText() : unknown;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::exception* e) {
    return e != nullptr ? e->what() : unknown;
  } catch (...) {
    return unknown;
  }
}
