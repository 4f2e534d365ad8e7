#!/usr/bin/env python3
"""Prints a workbook as JSON for the tests, read by openpyxl, a reader
independent of the writer: the sheet names and, for every row of the first
sheet, each cell as [value, data type]."""
import json
import sys

import openpyxl


def main():
    book = openpyxl.load_workbook(sys.argv[1])
    sheet = book.worksheets[0]
    rows = [[[cell.value, cell.data_type] for cell in row] for row in sheet.iter_rows()]
    json.dump({"sheets": book.sheetnames, "rows": rows}, sys.stdout, ensure_ascii=False, default=str)


if __name__ == "__main__":
    main()
