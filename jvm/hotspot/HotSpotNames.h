#pragma once

// Names in HotSpot's type tables that changed between JDK versions, each
// list in the order to try: the oldest spelling first. JDK 21 moved the
// compressed-pointer base and shift out of `_narrow_oop`, and JDK 25 keeps a
// method's flag word and flag bits under ConstMethodFlags.

namespace Zor {
namespace VM {
namespace HotSpotNames {

struct FieldName {
  const char* type;
  const char* field;
};

constexpr FieldName kNarrowOopBase[] = {
    {"Universe", "_narrow_oop._base"}, {"CompressedOops", "_narrow_oop._base"}, {"CompressedOops", "_base"}};
constexpr FieldName kNarrowOopShift[] = {{"Universe", "_narrow_oop._shift"},
                                         {"CompressedOops", "_narrow_oop._shift"},
                                         {"CompressedOops", "_shift"}};
constexpr FieldName kConstMethod[] = {{"Method", "_constMethod"}, {"methodOopDesc", "_constMethod"}};
constexpr FieldName kConstMethodFlags[] = {
    {"ConstMethod", "_flags"}, {"constMethodOopDesc", "_flags"}, {"ConstMethod", "_flags._flags"}};
constexpr FieldName kConstMethodSize[] = {{"ConstMethod", "_constMethod_size"},
                                          {"constMethodOopDesc", "_constMethod_size"}};

// The int constants naming a method's flag bits, one list per bit.
struct FlagName {
  const char* names[3];
};

constexpr FlagName kHasExceptionTable = {{"ConstMethod::_has_exception_table",
                                          "constMethodOopDesc::_has_exception_table",
                                          "ConstMethodFlags::_misc_has_exception_table"}};
constexpr FlagName kHasCheckedExceptions = {{"ConstMethod::_has_checked_exceptions",
                                             "constMethodOopDesc::_has_checked_exceptions",
                                             "ConstMethodFlags::_misc_has_checked_exceptions"}};
constexpr FlagName kHasMethodParameters = {{"ConstMethod::_has_method_parameters",
                                            "constMethodOopDesc::_has_method_parameters",
                                            "ConstMethodFlags::_misc_has_method_parameters"}};
constexpr FlagName kHasMethodAnnotations = {
    {"ConstMethod::_has_method_annotations", "ConstMethodFlags::_misc_has_method_annotations", nullptr}};
constexpr FlagName kHasParameterAnnotations = {{"ConstMethod::_has_parameter_annotations",
                                                "ConstMethodFlags::_misc_has_parameter_annotations",
                                                nullptr}};
constexpr FlagName kHasDefaultAnnotations = {
    {"ConstMethod::_has_default_annotations", "ConstMethodFlags::_misc_has_default_annotations", nullptr}};
constexpr FlagName kHasTypeAnnotations = {
    {"ConstMethod::_has_type_annotations", "ConstMethodFlags::_misc_has_type_annotations", nullptr}};
constexpr FlagName kHasGenericSignature = {
    {"ConstMethod::_has_generic_signature", "ConstMethodFlags::_misc_has_generic_signature", nullptr}};

}  // namespace HotSpotNames
}  // namespace VM
}  // namespace Zor
