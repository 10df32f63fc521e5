kvt_fuzz(dataset_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dataset_stream.cpp DEPS kvt_dataset)
