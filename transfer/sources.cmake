target_sources(pellmore_core PRIVATE
    transfer/tcpclient.cpp transfer/tcpclient.h
    transfer/tcpupload.cpp transfer/tcpupload.h
)
