kvt_fuzz(zip_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zip_reader.cpp DEPS kvt_dataset)
