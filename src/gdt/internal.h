#pragma once
// The steps of the GDT codec, open to the tests and the fuzz target.

#include <map>
#include <string>
#include <string_view>

#include "gdt/charset.h"
#include "gdt/gdt.h"

namespace orvo::gdt {

// Field id -> content; a later line with the same id replaces an earlier one.
using Fields = std::map<std::string, std::string, std::less<>>;

// File bytes -> text: BOM, UTF-8, the 9206 hint and the code-page heuristics.
std::string decodeGDTBytes(std::string_view bytes);
// The trimmed content of the first line with field id 9206, or empty.
std::string_view peek9206(std::string_view bytes);
Charset encodingFor9206(std::string_view hint);
bool isDOSCodePage(std::string_view hint);
bool hasC1Controls(std::string_view utf8);
bool containsAnyByte(std::string_view bytes, std::string_view set);

// Splits decoded text into lines and keeps the well-formed ones; with
// patientOnly only the patient field ids are kept.
Fields parseContent(std::string_view text, bool patientOnly);
PatientInfo buildPatientInfo(const Fields& fields);
OutboundInfo parseOutboundContent(std::string_view text);

// Writer steps.
std::string gdtDatum(std::string_view isoDate);
std::string einzeilig(std::string_view value);
std::string latin9(std::string_view text);
std::string zeile(std::string_view fieldId, std::string_view value);

}  // namespace orvo::gdt
