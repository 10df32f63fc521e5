#pragma once
// Delimited text files as datasets: LoadCSVDataSet reads one into the dataset "CSV" (one
// nullable Unicode string field per column), SaveCSVDataSet writes a dataset back as
// delimited text.
//
//   TCSVLoadOptions o;
//   o.Separator = '\t';
//   IMemDataSet t = LoadCSVDataSet("Translations.txt", true, o);   // header Key, EN, NL
//
// Loading rules:
// - the first line makes the columns: named by its texts (HasHeader) or "Column1",
//   "Column2"...; a last column without a name (a separator at the end of the first
//   line) is left out, with or without a header; an empty name elsewhere becomes
//   "Column%d"; a name used before gets "_2", "_3"... appended. Names are added through
//   the dataset API, so any text is a valid name;
// - each further line (and the first without header) is a record: each value is trimmed
//   of blanks and control characters, upper-cased if asked, and stored unless it is empty
//   or equals NullText (then the field stays null); values beyond the columns are
//   ignored, missing ones stay null;
// - IndexColumn (from 1) gets an unnamed ordered non-unique index; a column number
//   beyond the columns raises EDataSetIOException.
// The byte-order mark decides between 8-bit and UTF-16 text. 8-bit text is UTF-8 unless
// CodePage names one of the single-byte code pages (UnitCodePages).

#include <string>
#include <string_view>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

struct TCSVLoadOptions {
  bool HasHeader = true;
  std::string Quotes;        // quote characters (none by default)
  bool UpperCase = false;
  std::u16string NullText;   // a value equal to this (after trimming) is null
  int IndexColumn = 0;       // 1-based; 0 = no index
  char Separator = '\t';
  int CodePage = -1;         // 8-bit text: -1 = UTF-8, else a code page number
};

// A missing file raises EDataSetIOException "Cannot load dataset from file: file "%s"
// does not exist" when RaiseIfMissing is set, else gives a null dataset. The file is
// read whole and parsed in memory.
IMemDataSet LoadCSVDataSet(const std::string& FileName, bool RaiseIfMissing, const TCSVLoadOptions& Options = {});
// From the stream's position to its end; a null stream raises EDataSetIOException
// "Cannot load dataset from stream: stream not assigned".
IMemDataSet LoadCSVDataSet(TStream* Stream, const TCSVLoadOptions& Options = {});

struct TCSVSaveOptions {
  bool Header = true;        // first line: the field names
  char Separator = ';';
  char Quote = '"';
  int CodePage = -1;         // -1 = UTF-8; -2 = UTF-16LE with byte-order mark; else a code page
  std::string LineBreak = "\r\n";
  std::string NullText;      // written for null fields
};

// Writes every field of every record as text (numbers with "." as decimal separator);
// a value that holds the separator, the quote, CR or LF (or starts with a blank) is
// quoted, its quotes doubled.
void SaveCSVDataSet(const IMemDataSet& DataSet, TStream& Stream, const TCSVSaveOptions& Options = {});

}  // namespace kvt
