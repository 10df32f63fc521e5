kvt_fuzz(csv SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/csv.cpp DEPS kvt_dataset)
