// The reference: the same cells written with libxlsxwriter and nothing else.
// Prints the seconds from workbook_new to the closed workbook.
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    static const char *const results[] = {"Successful", "Failure", "IP isn't existence"};
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_export_direct <path.xlsx> <records>\n");
        return 2;
    }
    const int records = std::atoi(argv[2]);
    // Three cells per record, row after row, so record i starts at index i * 3. The texts are
    // formatted before the clock starts and stay out of the figure.
    std::vector<std::string> cells;
    cells.reserve(size_t(records) * 3);
    char text[32];
    for (int i = 0; i < records; ++i) {
        cells.push_back(std::to_string(i + 1));
        // One second per record, wrapping after a day: i = 3661 gives 01:01:01.
        std::snprintf(text, sizeof text, "2026-12-15 %02d:%02d:%02d", (i / 3600) % 24, (i / 60) % 60, i % 60);
        cells.push_back(text);
        // The index is spread over the last three octets: i = 65537 gives 127.1.0.1.
        std::snprintf(text, sizeof text, "127.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        cells.push_back(text);
    }

    const auto start = std::chrono::steady_clock::now();
    lxw_workbook *book = workbook_new(argv[1]);
    lxw_worksheet *sheet = workbook_add_worksheet(book, "Sheet1");
    for (int i = 0; i < records; ++i) {
        for (int j = 0; j < 3; ++j)
            worksheet_write_string(sheet, lxw_row_t(i), lxw_col_t(j), cells[size_t(i) * 3 + j].c_str(),
                                   nullptr);
        worksheet_write_string(sheet, lxw_row_t(i), 3, results[i % 3], nullptr);
    }
    // libxlsxwriter assembles the file on closing, so this call belongs inside the measured time,
    // and it is where a failed save shows. It also frees the workbook, which must not be used
    // afterwards.
    if (workbook_close(book) != LXW_NO_ERROR) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", seconds.count());
    return 0;
}
