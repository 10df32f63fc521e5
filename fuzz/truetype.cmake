kvt_fuzz(truetype SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/truetype.cpp DEPS kvt_pdf_core)
