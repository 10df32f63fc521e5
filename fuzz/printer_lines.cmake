kvt_fuzz(printer_lines SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/printer_lines.cpp DEPS kvt_device)
