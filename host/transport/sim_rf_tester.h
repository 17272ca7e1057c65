/* The embedded simulated controller as an RF tester beside it sees it: what it transmits and
 * the test packets sent to its receiver. The host transport exports these two functions beside
 * the four vendor entry points, for a program that shares the process with it (bt-hw-test's
 * simulated tester finds them with dlsym); they act on the simulated controller opened last. */
#ifndef BTHW_SIM_RF_TESTER_H
#define BTHW_SIM_RF_TESTER_H

#ifdef __cplusplus
extern "C" {
#endif

struct bthw_sim_transmission {
  int channel; /* the LE channel, -1 for the classic tests and test mode */
  int phy;     /* 1 LE 1M, 2 LE 2M, 3 LE Coded S=8, 4 LE Coded S=2, 0 BR */
  double tx_power_dbm;
  double frequency_offset_khz; /* of the carrier from the channel's centre */
  double frequency_drift_khz;  /* over a packet */
  double delta_f1_avg_khz;     /* frequency deviation on 00001111 payloads */
  double delta_f2_max_khz;     /* on 10101010 payloads, the 99.9 % point */
  double modulation_ratio;     /* delta f2 avg / delta f1 avg */
};

/* 1 with *out filled while the simulated controller transmits (an LE transmitter test, a Tx-only
 * test, Device Under Test mode); 0 when it transmits nothing or none is open. */
int bthw_sim_measure_tx(struct bthw_sim_transmission* out);

/* Sends `packets` test packets at `level_dbm` at the unit's antenna to the receiver test that
 * runs (LE or non-signalling), which counts those it does not lose by its scenario and by the
 * level against its sensitivity. 1 when a receiver test took them, 0 when none runs. */
int bthw_sim_send_packets(unsigned long long packets, double level_dbm);

#ifdef __cplusplus
}
#endif

#endif
