#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classfile/Class.h"
#include "classfile/ClassTestSupport.h"

// A class "A" with one method whose Code attribute is made of the given
// parts, written and read back so that everything comes from bytes.
struct CodeParts {
    std::vector<unsigned char> code;
    std::vector<unsigned char> handlers;  // count and entries
    std::vector<std::pair<std::string, std::vector<unsigned char>>> attributes;
    std::string descriptor = "()V";
    uint16_t flags = RUD::MethodModifiers::Static;
    std::string name = "m";
};

inline void putU2(std::vector<unsigned char>& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

inline void putU4(std::vector<unsigned char>& b, unsigned v) {
    putU2(b, v >> 16);
    putU2(b, v & 0xFFFF);
}

inline std::vector<unsigned char> classWithCode(const CodeParts& p) {
    RUD::Class c(52, "A", RUD::ClassModifiers::Public);
    c.extends("java/lang/Object");
    c.pool.addClass("java/lang/Throwable");
    RUD::Method* m = c.methods.adder(p.name, p.descriptor, RUD::MethodModifiers(p.flags));
    RUD::Attribute* code = m->attributes.rawList.adder("Code");
    std::vector<unsigned char> info;
    putU2(info, 4);
    putU2(info, 4);
    putU4(info, static_cast<unsigned>(p.code.size()));
    info.insert(info.end(), p.code.begin(), p.code.end());
    if (p.handlers.empty()) {
        putU2(info, 0);
    } else {
        info.insert(info.end(), p.handlers.begin(), p.handlers.end());
    }
    putU2(info, static_cast<unsigned>(p.attributes.size()));
    for (const auto& a : p.attributes) {
        putU2(info, static_cast<unsigned>(c.pool.addUtf8(a.first)));
        putU4(info, static_cast<unsigned>(a.second.size()));
        info.insert(info.end(), a.second.begin(), a.second.end());
    }
    code->info.set(info.data(), static_cast<unsigned>(info.size()));
    return writeClass(c);
}

inline RUD::Code& codeOf(RUD::Class& c) { return *c.methods[0].code; }

// The bytes of the named attribute of the first method's code, as written.
inline std::vector<unsigned char> codeAttribute(const std::vector<unsigned char>& classBytes, const std::string& name) {
    auto c = readClass(classBytes);
    for (auto it = codeOf(*c).attributes.rawList.cbegin(); it != codeOf(*c).attributes.rawList.cend(); ++it) {
        if ((*it)->name == name) {
            return std::vector<unsigned char>((*it)->info.data, (*it)->info.data + (*it)->info.length);
        }
    }
    return {};
}
