/*
 * Writes a dataset as a one-sheet XLSX workbook: a header row of field names, then one row per
 * record, with each non-null field put in a cell whose kind follows the field's type. The workbook
 * goes through a buffered stream over an atomic file stream. That stream is committed only after
 * the workbook has been finished and the buffer closed.
 */
#include "DatasetXlsx.h"

#include "DataSet/Archive/UnitDataXLSX.h"
#include "DataSet/UnitStreams.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// Picks the cell kind from the field's type. The narrower integer types widen to int64_t and
// currency is written as its double value. Any type not listed falls back to the field's text form
// from GetUnicodeStringFieldC, viewed as UTF-16.
void SetFieldCell(TExcelFiller& Xlsx, int Col, int Row, const TMemRecord& Rec, int Field) {
  switch (Rec.DataSet()->GetFieldType(Field)) {
    case mftInteger: Xlsx.SetCell(Col, Row, int64_t(Rec.GetIntField(Field))); break;
    case mftInt64: Xlsx.SetCell(Col, Row, Rec.GetInt64Field(Field)); break;
    case mftWord: Xlsx.SetCell(Col, Row, int64_t(Rec.GetWordField(Field))); break;
    case mftByte: Xlsx.SetCell(Col, Row, int64_t(Rec.GetByteField(Field))); break;
    case mftSingle: Xlsx.SetCell(Col, Row, Rec.GetSingleField(Field)); break;
    case mftDouble: Xlsx.SetCell(Col, Row, Rec.GetDoubleField(Field)); break;
    case mftCurrency: Xlsx.SetCell(Col, Row, Rec.GetCurrencyField(Field).ToDouble()); break;
    case mftBoolean: Xlsx.SetCell(Col, Row, Rec.GetBoolField(Field)); break;
    case mftUnicodeString: Xlsx.SetCell(Col, Row, Rec.GetUnicodeStringField(Field).view()); break;
    default: Xlsx.SetCell(Col, Row, std::u16string_view(Rec.GetUnicodeStringFieldC(Field).view())); break;
  }
}

}  // namespace

void WriteDataSetXlsx(const IMemDataSet& DataSet, const std::string& Path) {
  try {
    TAtomicFileStream file(Path);
    {
      // The inner scope destroys the buffer and the filler before Commit, after Finish and Close
      // have written everything out.
      TWriteOnlyBufferStream out(file);
      TExcelFiller xlsx(out);
      xlsx.AddSheet(u"Data");
      const int fields = DataSet->GetFieldCount();
      // Column indexes run from 0 to ExcelMaxColumn, so at most ExcelMaxColumn + 1 fields fit; the
      // check runs before any cell is set.
      if (fields > ExcelMaxColumn + 1) throw TUserError("more fields than a sheet has columns");
      for (int f = 0; f < fields; ++f) xlsx.SetCell(f, 0, Utf8ToUtf16(DataSet->GetFieldName(f)));
      int row = 1;
      for (TMemRecord* rec : DataSet->All()) {
        for (int f = 0; f < fields; ++f)
          if (!rec->GetNull(f)) SetFieldCell(xlsx, f, row, *rec, f);
        ++row;
      }
      xlsx.Finish();
      out.Close();
    }
    file.Commit();
  } catch (const std::exception& e) {
    // Any failure is rethrown as a TUserError whose text starts with the path, including a
    // TUserError raised inside.
    throw TUserError(Path + ": " + e.what());
  }
}

}  // namespace kvt::tool
