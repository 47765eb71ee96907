// The service API: its wire contract and the client that every page that
// talks to the service uses.
import { postTermsAcceptance, sendFeedback, sendIssueReport, streamGeneration } from "./client";

export * from "./contract";
export {
  NOT_SIGNED_IN,
  postTermsAcceptance,
  sendFeedback,
  sendIssueReport,
  SESSION_EXPIRED,
  streamGeneration,
  userDisplayName,
} from "./client";
export { API_ORIGIN } from "./config";

export const ServiceApiClient = Object.freeze({ streamGeneration, postTermsAcceptance, sendFeedback, sendIssueReport });
