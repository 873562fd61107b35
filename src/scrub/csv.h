#pragma once
// The CSV dialect of T2med's day list: ";" between fields, double quotes
// around a field with a doubled quote inside, records ended by LF or CR LF.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::scrub {

// Lenient reader: quotes inside an unquoted field and unpaired quotes inside a
// quoted one are taken as text, so every input reads. A line break inside a
// quoted field belongs to it (a CR LF there becomes LF), empty lines are
// skipped, leading blanks are kept, and a lone CR at the very end is dropped.
class CsvReader {
 public:
  explicit CsvReader(std::string_view data) : data_(data) {}

  // Reads the next record into fields. A field points into the data where its
  // text stands there as it is, else into the reader's own storage; either
  // stays valid until the next call. False when no record is left.
  bool Read(std::vector<std::string_view>& fields);

  // The same with copies of the fields, reusing their storage.
  bool Read(std::vector<std::string>& fields);

 private:
  // One physical line without its line end; nl tells whether it had an LF.
  struct Line {
    std::string_view text;
    bool nl = false;
  };
  bool readLine(Line& line);

  std::string_view data_;
  std::size_t pos_ = 0;
  // Quoted fields of the current record whose text is not one run of the data.
  std::string kopie_;
};

// Writes one field to out, which has room for CsvFieldRoom(field.size())
// bytes, and gives the end of what it wrote. The field is quoted when it holds
// ";", a double quote, CR or LF, or starts with white space; quotes inside are
// doubled, an empty field is written as nothing.
char* WriteCsvField(char* out, std::string_view field);
constexpr std::size_t CsvFieldRoom(std::size_t size) {
  return 2 * size + 2;
}

// Appends one record: fields separated by ";" as WriteCsvField writes them,
// CR LF at the end.
void AppendCsvRecord(std::string& out, std::span<const std::string> fields);

}  // namespace orvo::scrub
