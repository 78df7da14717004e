// Placeholder until the simulated-HSM fixture lands.
