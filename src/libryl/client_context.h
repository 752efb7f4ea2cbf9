#pragma once
// The client library's process-wide objects that connections are made and
// found with, for both C interfaces of the library (defined with the client
// interface). Made on first use by whichever thread asks first, never
// destroyed; safe from any thread.
#include "rylclient/RylCreateFactory.h"

const PeerConnContext& clientPeers();
