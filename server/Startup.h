#pragma once

// The registrations made before the entry runs, in their order.
void RegisterApplication();
