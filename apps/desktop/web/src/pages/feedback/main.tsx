import "@/styles/app.css";
import { mountPage } from "@/lib/mount-page";
import { FeedbackPage } from "./FeedbackPage";

mountPage(<FeedbackPage />);
