kvt_fuzz(scale_replies SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scale_replies.cpp DEPS kvt_device)
